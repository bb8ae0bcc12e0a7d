"""Malformed, stalled and heavy HTTP traffic against a running server, over raw sockets.

Whatever a client sends, the server answers it or closes that one connection; it keeps
serving everyone else.
"""

from __future__ import annotations

import json
import socket
import threading
import time

import pytest
import requests

TIMEOUT = 5.0
HEADER_LIMIT = 64 * 1024


def connect(server) -> socket.socket:
    host, port = server.address
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    sock.settimeout(TIMEOUT)
    return sock


def read_until_closed(sock: socket.socket) -> bytes:
    """Everything the server sends until it closes the connection (or the time limit)."""
    chunks = []
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (TimeoutError, ConnectionResetError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def read_response(sock: socket.socket, buffer: bytearray) -> tuple[int, dict[str, str], bytes]:
    """One response with a Content-Length body; leftover bytes stay in `buffer`."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        assert chunk, "connection closed before a response"
        buffer += chunk
    head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed inside a body"
        rest += chunk
    buffer[:] = rest[length:]
    return status, headers, rest[:length]


def still_serving(server_url: str) -> None:
    response = requests.get(f"{server_url}/openapi.json", timeout=TIMEOUT)
    assert response.status_code == 200
    assert response.json()["info"]["title"] == "tarnserve"


def many_headers() -> bytes:
    lines = b"".join(b"X-%d: v\r\n" % i for i in range(20000))
    return b"GET / HTTP/1.1\r\nHost: localhost\r\n" + lines + b"\r\n"


# (name, bytes sent, expected status line prefix or None when the server may just close)
MALFORMED = [
    ("tls hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40, b"HTTP/1.1 400"),
    ("not http", b"hello there\r\n\r\n", b"HTTP/1.1 400"),
    ("bad version", b"GET / HTTP/9.9x\r\n\r\n", b"HTTP/1.1 400"),
    ("header without colon", b"GET / HTTP/1.1\r\nbroken header\r\n\r\n", b"HTTP/1.1 400"),
    ("bad content length", b"PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n", b"HTTP/1.1 400"),
    (
        "two content lengths",
        b"PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        b"HTTP/1.1 400",
    ),
    (
        "bad chunk size",
        b"PUT / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
        b"HTTP/1.1 400",
    ),
    (
        "oversized header",
        b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * (HEADER_LIMIT + 1024) + b"\r\n\r\n",
        b"HTTP/1.1 431",
    ),
    ("too many headers", many_headers(), b"HTTP/1.1 431"),
    ("truncated request line", b"GET /openapi.js", None),
    ("truncated body", b"POST /acq?name=a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc", None),
    ("nul bytes", b"\x00" * 1024, b"HTTP/1.1 400"),
]


@pytest.mark.parametrize("name,payload,expected", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_request_is_refused_and_the_server_goes_on(server, server_url, name, payload, expected):
    sock = connect(server)
    try:
        try:
            sock.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may stop reading once it has seen enough
        if expected is None:
            sock.shutdown(socket.SHUT_WR)  # the client gives up half way
            answer = read_until_closed(sock)
            assert answer == b"", answer[:80]
        else:
            answer = read_until_closed(sock)
            assert answer.startswith(expected), answer[:80]
    finally:
        sock.close()
    still_serving(server_url)


def test_stalled_clients_do_not_block_others(server, server_url):
    # Clients that stop in the middle of their requests, at every stage.
    partial = [
        b"G",
        b"GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n",
        b"POST /acq?name=a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 1000,
    ]
    stalled = []
    try:
        for i in range(30):
            sock = connect(server)
            sock.sendall(partial[i % len(partial)])
            stalled.append(sock)
        started = time.monotonic()
        for _ in range(20):
            still_serving(server_url)
        assert time.monotonic() - started < TIMEOUT
    finally:
        for sock in stalled:
            sock.close()
    still_serving(server_url)


def test_keep_alive_and_pipelining_on_one_connection(server):
    sock = connect(server)
    try:
        buffer = bytearray()
        sock.sendall(
            b"GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n"
            b"GET /server/shutdown HTTP/1.1\r\nHost: localhost\r\n\r\n"
            b"GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
        )
        statuses = [read_response(sock, buffer)[0] for _ in range(3)]
        assert statuses == [404, 405, 200]
        for _ in range(5):
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            status, headers, body = read_response(sock, buffer)
            assert status == 200
            assert headers["content-type"] == "text/html; charset=utf-8"
            assert b"Tarn Hardware Server - Debug Panel" in body
    finally:
        sock.close()


def test_wrong_method_names_the_allowed_one(server_url):
    response = requests.get(f"{server_url}/server/shutdown", timeout=TIMEOUT)
    assert response.status_code == 405
    assert response.headers["allow"] == "PUT"
    assert requests.get(f"{server_url}/no/such/path", timeout=TIMEOUT).status_code == 404
    assert requests.get(f"{server_url}/index", timeout=TIMEOUT).status_code == 404


def test_bodies_of_many_megabytes_are_read_whole(server, server_url):
    # JSON of the wrong shape: the route reads it whole before refusing it.
    body = b"{" + b'"k":"' + b"v" * (16 * 1024 * 1024) + b'"}'
    response = requests.put(
        f"{server_url}/board/raw", data=body, headers={"Content-Type": "application/json"}, timeout=30
    )
    assert response.status_code == 422
    # On one connection: the body must be consumed, or the next request would start inside it.
    sock = connect(server)
    try:
        sock.settimeout(30)
        buffer = bytearray()
        sock.sendall(b"PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        assert read_response(sock, buffer)[0] == 415
        sock.sendall(b"GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _, document = read_response(sock, buffer)
        assert status == 200
        assert json.loads(document)["info"]["version"] == "0.2.10"
    finally:
        sock.close()


# (request head sent without its body, expected status, expected plain-text body)
REFUSED_BODIES = [
    (b"GET /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000000\r\n\r\nabc", 413,
     b"This endpoint takes no request body"),
    (b"GET /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 30000000000\r\n\r\n", 413,
     b"This endpoint takes no request body"),
    (b"PUT /acq/misc-data?acquisition=a&type=pedestal HTTP/1.1\r\nHost: localhost\r\n"
     b"Content-Length: 9223372036854775807\r\n\r\n", 413,
     b"Request body is larger than the limit of 67108864 bytes"),
    (b"POST /acq?name=a HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
     b"Content-Length: 67108865\r\n\r\n", 413, b"Request body is larger than the limit of 67108864 bytes"),
    (b"PUT /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000000\r\n\r\n", 405, b""),
]


@pytest.mark.parametrize("head,status,text", REFUSED_BODIES, ids=[r[0][:20].decode() for r in REFUSED_BODIES])
def test_a_body_over_the_route_limit_is_refused_from_the_head(server, server_url, head, status, text):
    sock = connect(server)
    try:
        sock.sendall(head)  # the body itself is never sent: the answer may not wait for it
        answer = read_until_closed(sock)
    finally:
        sock.close()
    assert answer.startswith(b"HTTP/1.1 %d" % status), answer[:80]
    assert answer.endswith(b"\r\n\r\n" + text), answer
    assert b"Connection: close" in answer
    still_serving(server_url)


def test_the_body_limit_is_documented_on_the_operations_that_take_a_body(server_url):
    document = requests.get(f"{server_url}/openapi.json", timeout=TIMEOUT).json()
    with_413 = {(path, method) for path, item in document["paths"].items()
                for method, op in item.items() if "413" in op["responses"]}
    assert with_413 == {("/acq", "post"), ("/acq/misc-data", "put"), ("/board/raw", "put"), ("/board/raw", "get")}
    assert document["paths"]["/acq"]["post"]["responses"]["413"]["content"] == {
        "text/plain": {"schema": {"type": "string"}}}


def test_the_body_limit_follows_the_server_setting(free_port, tmp_path):
    import tarnserve

    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path), max_body_size=1000)
    server.start()
    try:
        url = f"http://127.0.0.1:{free_port}/acq/misc-data"
        params = {"acquisition": "none", "type": "pedestal"}
        assert requests.put(url, params=params, data=b"x" * 1000, timeout=TIMEOUT).status_code == 400
        refused = requests.put(url, params=params, data=b"x" * 1001, timeout=TIMEOUT)
        assert (refused.status_code, refused.text) == (413, "Request body is larger than the limit of 1000 bytes")
    finally:
        server.stop()


@pytest.fixture
def impatient_server(free_port, tmp_path):
    """A server with short time limits and room for two connections."""
    import tarnserve

    instance = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path), header_timeout=0.3, body_timeout=0.6,
                                keep_alive_timeout=1.0, max_connections=2)
    instance.start()
    try:
        yield instance
    finally:
        instance.stop()


@pytest.fixture
def capped_server(free_port, tmp_path):
    """A server with room for two connections, whose idle connections stay open far longer
    than any test step takes on a busy machine."""
    import tarnserve

    instance = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path), keep_alive_timeout=30.0,
                                max_connections=2)
    instance.start()
    try:
        yield instance
    finally:
        instance.stop()


def seconds_until_closed(sock: socket.socket, trickle: bytes) -> float | None:
    """Sends `trickle` a byte every 40 ms and waits; seconds until the server hangs up, or None after 4 s."""
    sock.settimeout(0.04)
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < 4.0:
        if sent < len(trickle):
            try:
                sock.sendall(trickle[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                return time.monotonic() - started
            sent += 1
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - started
        except TimeoutError:
            pass
        except ConnectionResetError:
            return time.monotonic() - started
    return None


def test_slow_heads_and_idle_connections_are_cut_at_their_limits(impatient_server):
    slow_head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 200
    cases = [
        ("head a byte at a time", b"", slow_head, 0.3),
        ("body a byte at a time",
         b"PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 999\r\n\r\n",
         b" " * 999, 0.6),
    ]
    for name, preamble, trickle, limit in cases:
        sock = connect(impatient_server)
        try:
            sock.sendall(preamble)
            took = seconds_until_closed(sock, trickle)
        finally:
            sock.close()
        assert took is not None, name
        assert limit - 0.1 <= took <= limit + 1.0, (name, took)

    # Idle after an answer: closed after the keep-alive limit.
    sock = connect(impatient_server)
    try:
        buffer = bytearray()
        sock.sendall(b"GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert read_response(sock, buffer)[0] == 404
        took = seconds_until_closed(sock, b"")
    finally:
        sock.close()
    assert took is not None and 0.9 <= took <= 2.0, took


def test_clients_over_the_connection_cap_wait_and_are_served(capped_server, capfd):
    host, port = capped_server.address
    # The limit is reached, and logged, as the second holder is taken in; the log is written
    # by a background writer, so it is read from here on and never cleared in between.
    capfd.readouterr()
    holders = [connect(capped_server) for _ in range(2)]
    try:
        for sock in holders:
            sock.settimeout(TIMEOUT)
            sock.sendall(b"GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert read_response(sock, bytearray())[0] == 404
        waiting = []
        for _ in range(3):
            sock = socket.create_connection((host, port), timeout=TIMEOUT)  # queued, not refused
            sock.sendall(b"GET /acq/list HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            waiting.append(sock)
        time.sleep(0.2)  # the holders stay open: nothing else may take their places
        for sock in waiting:
            sock.settimeout(0.05)
            with pytest.raises(socket.timeout):
                sock.recv(1)
    finally:
        for sock in holders:
            sock.close()
    for sock in waiting:
        sock.settimeout(TIMEOUT)
        assert read_until_closed(sock).startswith(b"HTTP/1.1 200")
        sock.close()
    deadline = time.monotonic() + TIMEOUT
    out = ""
    while "Connections below the limit again" not in out and time.monotonic() < deadline:
        time.sleep(0.05)
        out += capfd.readouterr().out
    assert out.count("Connection limit reached; new clients wait") == 1, out
    assert out.count("Connections below the limit again") == 1, out
    assert "clients_waited=3" in out, out


def test_client_that_disconnects_while_its_answer_is_sent(server, server_url):
    # Ask for the largest answer and hang up at once, many times.
    for _ in range(50):
        sock = connect(server)
        sock.sendall(b"GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n" * 20)
        sock.close()
    still_serving(server_url)


def test_concurrent_clients_are_served_in_parallel(server_url):
    failures = []

    def worker():
        with requests.Session() as session:
            for _ in range(20):
                try:
                    if session.get(f"{server_url}/openapi.json", timeout=TIMEOUT).status_code != 200:
                        failures.append("status")
                except requests.RequestException as error:
                    failures.append(repr(error))

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def send(server, raw_target: bytes, method: bytes = b"GET") -> tuple[int, dict[str, str], bytes]:
    """One request whose target goes on the wire exactly as given."""
    sock = connect(server)
    try:
        sock.sendall(method + b" " + raw_target + b" HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
        return read_response(sock, bytearray())
    finally:
        sock.close()


NO_SUCH = b'{"error_id":9,"message":"no acquisition with the given name","detail":"name: '

# (target as sent, status, body or body prefix). A JSON error body shows that the handler
# ran; the plain-text one comes from the query decoder.
RAW_QUERIES = [
    (b'/acq/show?name=a[b]{c}|^"<>\\`', 400, NO_SUCH),
    (b"/acq/show?name=caf\xc3\xa9", 400, NO_SUCH),
    (b"/acq/show?name=x&junk%zz=%", 400, NO_SUCH),
    (b"/acq/show?%&name=x&junk=%4", 400, NO_SUCH),
    (b"/acq/show?name=x%zz", 400, b"Failed to deserialize query string: invalid percent-encoding in field `name`"),
    (b"/acq/show?name=x%", 400, b"Failed to deserialize query string: invalid percent-encoding in field `name`"),
    (b"/acq/show?name=%5Bx%5D&path=true", 400, NO_SUCH),
]


@pytest.mark.parametrize("target, status, body", RAW_QUERIES, ids=[t.decode("latin-1") for t, *_ in RAW_QUERIES])
def test_characters_left_unencoded_in_a_query_are_data(server, target, status, body):
    got_status, _, got_body = send(server, target)
    assert got_status == status
    assert got_body.startswith(body), got_body


def test_udp_addresses_with_raw_brackets(server, server_url):
    board = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        board.bind(("::1", 0))
        port = board.getsockname()[1]
        target = b"/connection/udp?board=[::1]:%d&receiver=[::1]:0" % port
        assert send(server, target, b"PUT")[::2] == (200, b"null")
        info = requests.get(f"{server_url}/connection/info", timeout=TIMEOUT).json()
        assert info["connection_info"]["board_ip"] == "::1"
        assert info["connection_info"]["board_port"] == port
    finally:
        requests.put(f"{server_url}/connection/disconnect", timeout=TIMEOUT)
        board.close()


NO_REGISTERS = "params:\n  model: falkenv3\n  channels: 1\n  windows: 1\n  samples: 1\n"

# (method, path, query, JSON body, handler span, what the ERROR line says besides the kind)
REFUSALS = [
    ("PUT", "/connection/udp", {"board": "127.0.0.1", "receiver": "127.0.0.1:0"}, None, "connect_udp",
     'reason=board: "127.0.0.1" has no port'),
    ("PUT", "/connection/udp", {"board": "127.0.0.1:1", "receiver": "localhost:0"}, None, "connect_udp",
     'reason=receiver: "localhost" is not an IP address literal'),
    ("PUT", "/connection/udp", {"board": "127.0.0.1:65536", "receiver": "127.0.0.1:0"}, None, "connect_udp",
     'reason=board: "65536" is not a port number'),
    ("PUT", "/server/data-format", {"model": "m", "events": "face", "answers": "ABC"}, None,
     "set_packager_configuration", "reason=answers: odd number of hexadecimal digits"),
    ("PUT", "/board/raw", None, {"packages": ["ad"] * 4097}, "write",
     "reason=the request holds 4097 or more commands; at most 4096"),
    ("POST", "/acq", {"name": "x"}, {"metadata": NO_REGISTERS}, "create", "reason=metadata: registers: invalid type: expected a mapping"),
    ("POST", "/acq", {"name": ".."}, {"metadata": NO_REGISTERS}, "create", 'reason=name: ".." is not one plain'),
]


@pytest.mark.parametrize("method, path, query, body, span, reason", REFUSALS, ids=[r[-1][:40] for r in REFUSALS])
def test_a_refusal_says_which_argument_and_why_in_the_log(server_url, capfd, method, path, query, body, span,
                                                         reason):
    capfd.readouterr()
    response = requests.request(method, f"{server_url}{path}", params=query, json=body, timeout=TIMEOUT)
    assert response.status_code == 400
    lines = [line for line in capfd.readouterr().out.splitlines() if f" {span}: " in line and "ERROR" in line]
    assert len(lines) == 1, lines
    assert f"error={response.json()['message']}" in lines[0]
    assert reason in lines[0], lines[0]
