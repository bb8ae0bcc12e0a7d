"""A stand-in for the server in page tests: it passes GET requests on to the real server,
except those that its `answer` function answers itself, so a page can be shown failing
endpoints or figures chosen by the test."""

from __future__ import annotations

import contextlib
import http.server
import threading
from collections.abc import Callable, Iterator

import requests

# (status, body, content type), or None to pass the request on.
Answer = Callable[[str], "tuple[int, bytes, str] | None"]


@contextlib.contextmanager
def front_server(upstream_url: str, answer: Answer) -> Iterator[str]:
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            own = answer(self.path)
            if own is None:
                upstream = requests.get(upstream_url + self.path, timeout=10)
                own = (upstream.status_code, upstream.content,
                       upstream.headers.get("Content-Type", "application/octet-stream"))
            status, body, content_type = own
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)
