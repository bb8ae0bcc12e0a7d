"""Requests that a web page could make the browser send, and requests hidden in another's
body: none of them reaches a handler, while scripts and the server's own pages are served.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest
import requests

from test_http_robustness import connect, read_until_closed

TIMEOUT = 5.0
METADATA = {"metadata": "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\nregisters:\n  a: 1\n"}


def exchange(server, raw: bytes) -> bytes:
    """Sends `raw` on a fresh connection and reads until the server closes it."""
    with connect(server) as sock:
        sock.sendall(raw)
        return read_until_closed(sock)


def acquisitions(server_url) -> list[str]:
    response = requests.get(f"{server_url}/acq/list", timeout=TIMEOUT)
    assert response.status_code == 200
    return response.json()["acquisitions"]


def create(server_url, name):
    response = requests.post(f"{server_url}/acq", params={"name": name}, json=METADATA, timeout=TIMEOUT)
    assert response.status_code == 200, response.text


@pytest.mark.parametrize("method, path", [("GET", "/acq/list"), ("DELETE", "/acq?name=keep")])
@pytest.mark.parametrize(
    "host_lines, reason",
    [
        (b"Host: attacker.example:%d\r\n", b"does not name this server"),
        (b"Host: attacker.example\r\n", b"does not name this server"),
        (b"", b"no Host header"),
        (b"Host: 127.0.0.1:%d\r\nHost: 127.0.0.1:%d\r\n", b"more than one Host header"),
    ],
    ids=["rebound", "rebound-no-port", "missing", "doubled"],
)
def test_a_request_that_does_not_name_the_server_gets_421(server, server_url, method, path,
                                                          host_lines, reason):
    create(server_url, "keep")
    port = server.address[1]
    head = b"%s %s HTTP/1.1\r\n" % (method.encode(), path.encode())
    answer = exchange(server, head + host_lines.replace(b"%d", str(port).encode()) + b"\r\n")
    assert answer.startswith(b"HTTP/1.1 421 Misdirected Request\r\n"), answer
    assert b"text/plain" in answer and reason in answer, answer
    assert "keep" in acquisitions(server_url)


def test_own_names_of_the_server_are_served(server, server_url):
    port = server.address[1]
    for host in (f"127.0.0.1:{port}", f"localhost:{port}", "localhost", f"LOCALHOST:{port}"):
        answer = exchange(server, b"GET /acq/list HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                          % host.encode())
        assert answer.startswith(b"HTTP/1.1 200"), (host, answer)


# (method, path, body): every request here changes state or drives the board.
COMMANDS = [
    ("POST", "/acq?name=new", METADATA),
    ("PUT", "/acq/output?name=keep", None),
    ("DELETE", "/acq?name=keep", None),
    ("GET", "/board/raw?commands=1", None),
]


@pytest.mark.parametrize("method, path, body", COMMANDS, ids=[c[0] + " " + c[1] for c in COMMANDS])
@pytest.mark.parametrize(
    "headers",
    [
        {"Origin": "http://attacker.example"},
        {"Origin": "null"},
        {"Origin": "http://localhost:1"},
        {"Sec-Fetch-Site": "cross-site"},
        {"Sec-Fetch-Site": "same-site"},
        {"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:{port}"},
    ],
    ids=["foreign-origin", "null-origin", "other-port", "cross-site", "same-site", "cross-site-own-origin"],
)
def test_a_cross_site_command_gets_403_and_changes_nothing(server, server_url, method, path, body, headers):
    create(server_url, "keep")
    before = acquisitions(server_url)
    port = server.address[1]
    sent = {name: value.format(port=port) for name, value in headers.items()}
    response = requests.request(method, server_url + path, json=body, headers=sent, timeout=TIMEOUT)
    assert response.status_code == 403, response.text
    assert response.headers["Content-Type"].startswith("text/plain")
    assert "cross-site request refused" in response.text
    assert acquisitions(server_url) == before
    assert requests.get(f"{server_url}/acq/output", timeout=TIMEOUT).json() == {"name": None}


@pytest.mark.parametrize("method, path, body", COMMANDS, ids=[c[0] + " " + c[1] for c in COMMANDS])
@pytest.mark.parametrize(
    "headers",
    [{}, {"Origin": "http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"},
     {"Origin": "http://localhost:{port}"}, {"Sec-Fetch-Site": "none"}],
    ids=["script", "same-origin", "localhost-origin", "typed-url"],
)
def test_the_same_commands_from_the_server_itself_or_a_script_are_served(server, server_url, method,
                                                                          path, body, headers):
    create(server_url, "keep")
    port = server.address[1]
    sent = {name: value.format(port=port) for name, value in headers.items()}
    response = requests.request(method, server_url + path, json=body, headers=sent, timeout=TIMEOUT)
    if path.startswith("/board/raw"):
        # Served, and refused by the handler: no board is connected.
        assert response.status_code != 403 and response.json()["error_id"] > 0, response.text
    else:
        assert response.status_code == 200, response.text


def test_reads_stay_open_to_other_sites(server_url):
    response = requests.get(f"{server_url}/acq/list", timeout=TIMEOUT,
                            headers={"Origin": "http://attacker.example", "Sec-Fetch-Site": "cross-site"})
    assert response.status_code == 200


@pytest.mark.parametrize("coding", ["xchunked", "chunked, identity", "gzip", "gzip\r\nTransfer-Encoding: x"])
def test_a_body_of_unknown_length_is_refused_and_never_runs_as_a_request(server, server_url, coding):
    create(server_url, "keep")
    port = server.address[1]
    smuggled = b"DELETE /acq?name=keep HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    head = (b"POST /acq?name=cover HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: %s\r\n\r\n" % (port, coding.encode()))
    answer = exchange(server, head + smuggled)
    assert answer.startswith(b"HTTP/1.1 400"), answer
    assert b"Transfer-Encoding must end in chunked" in answer
    assert answer.count(b"HTTP/1.1") == 1, answer
    assert acquisitions(server_url) == ["keep"]


def test_transfer_encoding_in_http_1_0_is_refused(server, server_url):
    port = server.address[1]
    answer = exchange(server, b"POST /acq?name=a HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" % port)
    assert answer.startswith(b"HTTP/1.0 400"), answer
    assert b"Transfer-Encoding is not allowed in HTTP/1.0" in answer


def test_allowed_hosts_are_served_and_checked(free_port, tmp_path):
    import tarnserve

    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path),
                              allowed_hosts=["lab-pc", "tunnel:8080"])
    server.start()
    try:
        url = f"http://127.0.0.1:{free_port}/acq/list"
        for host, status in [(f"lab-pc:{free_port}", 200), ("LAB-PC", 200), ("tunnel:8080", 200),
                             ("tunnel", 421), ("other-pc", 421)]:
            assert requests.get(url, headers={"Host": host}, timeout=TIMEOUT).status_code == status, host
        response = requests.delete(f"http://127.0.0.1:{free_port}/acq?name=x", timeout=TIMEOUT,
                                   headers={"Host": "tunnel:8080", "Origin": "http://tunnel:8080"})
        assert response.status_code != 403
    finally:
        server.stop()

    for value, exc, text in [
        ("lab-pc", TypeError, "must be an iterable of str, not str"),
        ([1], TypeError, "items must be str, not int"),
        (["http://lab-pc"], ValueError, 'item "http://lab-pc" must be NAME or NAME:PORT'),
        (["lab pc"], ValueError, "must be NAME or NAME:PORT"),
    ]:
        with pytest.raises(exc, match=text):
            tarnserve.Server(("127.0.0.1", free_port), str(tmp_path), allowed_hosts=value)


def test_cli_takes_allowed_hosts_from_options_and_the_environment(free_port, tmp_path):
    env = dict(os.environ, TARN_ALLOWED_HOSTS=" env-name , other-env:9")
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{free_port}",
         "--output", str(tmp_path), "--allow-host", "lab-pc", "--allow-host", "second"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        url = f"http://127.0.0.1:{free_port}/acq/list"
        deadline = time.monotonic() + 15
        while True:
            try:
                requests.get(url, timeout=TIMEOUT)
                break
            except requests.ConnectionError:
                assert time.monotonic() < deadline and proc.poll() is None, "the server did not start"
                time.sleep(0.1)
        for host, status in [("lab-pc", 200), ("second", 200), ("env-name", 200), ("other-env:9", 200),
                             ("other-env", 421), ("nobody", 421)]:
            assert requests.get(url, headers={"Host": host}, timeout=TIMEOUT).status_code == status, host
    finally:
        proc.terminate()
        proc.communicate(timeout=20)
