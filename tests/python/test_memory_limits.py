"""What one client can make the server hold in memory: request bodies in flight, the commands
of one /board/raw request, the answers a board sends, and events it does not read. Each test runs `python -m tarnserve`
in a process of its own and reads its resident memory from /proc."""

from __future__ import annotations

import json
import os
import re
import socket
import time

import pytest
import requests

from acq_files import falkenv3_params, write_acquisition
from conftest import pick_free_port
from held_bodies import hold_bodies
from server_process import ServerProcess
from test_board_raw import HEADER, StandInBoard

MIB = 1 << 20
RSS_GOAL = 512 * MIB
ANSWERS_PER_DATAGRAM = 16000


@pytest.fixture
def server_process(tmp_path):
    root = tmp_path / "acquisitions"
    root.mkdir()
    proc = ServerProcess(pick_free_port(), str(root))
    yield proc
    proc.stop(graceful=False)


def status_of(answer: bytes) -> int:
    return int(answer.split(b" ", 2)[1])


def test_bodies_in_flight_share_one_budget(server_process):
    # 40 clients x 60 MiB would take 2.4 GB if every body were buffered; the 256 MiB budget
    # lets four of them in and answers the others once they have waited.
    length = 60 * MIB
    bodies = hold_bodies(server_process.port, 40, length, seconds=60)
    # Whoever did not fit has been answered by now (after its wait): not read, not held.
    holders = [b for b in bodies if b.holding]
    refused = [b for b in bodies if b.answer]
    assert 1 <= len(holders) <= 256 // 60
    assert len(holders) + len(refused) == len(bodies)
    for b in refused:
        assert status_of(b.answer) == 503
        assert b"\r\nretry-after: 1\r\n" in b.answer.lower()
    assert server_process.peak() < RSS_GOAL, server_process.peak() / MIB

    # A held body, once complete, is answered as usual; the reservations go with the requests.
    for b in holders:
        b.sock.setblocking(True)
        b.sock.sendall(b"1")
        while b"\r\n\r\n" not in b.answer:
            chunk = b.sock.recv(65536)
            assert chunk
            b.answer += chunk
        assert status_of(b.answer) == 422  # a bare number is no DataPackages
    for b in bodies:
        b.sock.close()
    deadline = time.monotonic() + 10
    while True:
        r = requests.put(f"{server_process.url}/board/raw", json={"packages": []}, timeout=10)
        if r.status_code != 503 or time.monotonic() > deadline:
            break
    assert (r.status_code, r.json()) == (200, None)
    # A whole budget's worth of bodies fits again at once.
    again = hold_bodies(server_process.port, 4, length, seconds=30)
    assert all(b.holding for b in again)
    for b in again:
        b.sock.close()


def tiny_commands_body(size: int) -> bytes:
    """`{"packages": ["00", ...]}` of about `size` bytes."""
    item = b'"00",'
    return b'{"packages": [' + item * (size // len(item)) + b'"00"]}'


def test_a_large_body_of_tiny_commands_is_refused_without_decoding(server_process):
    # Decoded, a 50 MB body of tiny commands took 18 times its size.
    body = tiny_commands_body(50_000_000)
    url = f"{server_process.url}/board/raw"
    before = server_process.rss()
    for method in ("PUT", "GET"):
        r = requests.request(method, url, data=body, headers={"Content-Type": "application/json"}, timeout=30)
        assert r.status_code == 400, r.text
        assert "at most 4096" in r.json()["detail"]
    # The body itself is held once (and the connection's buffer): nothing near 18 times it.
    assert server_process.peak() - before < 200 * MIB, (server_process.peak() - before) / MIB

    # Within the cap, with no link, the commands are refused before they are decoded.
    within = json.dumps({"packages": ["ad" + "00" * 6000] * 4096}).encode()
    r = requests.get(url, data=within, headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 409, r.text


def flood_answers(board: StandInBoard, receiver: int, seconds: float) -> int:
    """Sends datagrams packed with answer stop words (CA FE) from the board's socket for
    `seconds`; returns how many answers they carried. Large datagrams: the server's reader,
    not this loop, should set the pace."""
    payload = HEADER + bytes.fromhex("cafe") * ANSWERS_PER_DATAGRAM
    sent = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for _ in range(200):
            try:
                board.sock.sendto(payload, ("127.0.0.1", receiver))
                sent += ANSWERS_PER_DATAGRAM
            except (TimeoutError, BlockingIOError):
                pass
    return sent


def test_a_board_flooding_answers_is_bounded_and_counted(server_process):
    url = server_process.url
    board = StandInBoard(lifetime=60)
    try:
        receiver = pick_free_port()
        r = requests.put(f"{url}/connection/udp",
                         params={"board": f"127.0.0.1:{board.port}", "receiver": f"127.0.0.1:{receiver}"},
                         timeout=10)
        assert r.status_code == 200, r.text
        r = requests.put(f"{url}/server/data-format",
                         params={"model": "falkenv3", "events": "faceface", "answers": "cafe"}, timeout=10)
        assert r.status_code == 200, r.text

        flood_answers(board, receiver, seconds=4)
        # The packager works off what is queued; the counters are read one by one, so wait
        # until they stand still.
        figures, deadline = None, time.monotonic() + 20
        while time.monotonic() < deadline:
            now = requests.get(f"{url}/server/debug-info", timeout=30).json()["recording"]
            if figures and now["answers_cut"] == figures["answers_cut"]:
                break
            figures = now
            time.sleep(0.3)
        assert figures["answers_cut"] > 0
        assert figures["answers_dropped"] > 0
        assert figures["answer_bytes_dropped"] == 2 * figures["answers_dropped"]
        assert server_process.peak() < RSS_GOAL, server_process.peak() / MIB

        # Once the flood is over, register reads are answered again.
        deadline = time.monotonic() + 10
        while True:
            r = requests.get(f"{url}/board/raw", json={"packages": ["ad000000"]}, timeout=10)
            if r.status_code == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert r.status_code == 200, r.text
        assert r.json()["packages"][0].endswith("11cafe")
    finally:
        board.close()


def test_a_chunked_body_reserves_what_arrives(tmp_path):
    # A chunked body announces no length: it takes from the budget as it grows, and one that
    # outgrows what is free is cut with 503 instead of being read on.
    proc = ServerProcess(pick_free_port(), str(tmp_path), options=("--max-bodies-in-flight-mb", "4"))
    try:
        with socket.create_connection(("127.0.0.1", proc.port), timeout=10) as sock:
            sock.sendall(b"PUT /board/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (256 * 1024, b" " * (256 * 1024))
            sent = 0
            answer = b""
            sock.settimeout(0.05)
            deadline = time.monotonic() + 20
            while b"\r\n\r\n" not in answer and time.monotonic() < deadline:
                try:
                    if sent < 32 * MIB:
                        sock.sendall(chunk)
                        sent += 256 * 1024
                    answer += sock.recv(65536)
                except (TimeoutError, BlockingIOError):
                    continue
                except OSError:
                    break
        assert status_of(answer) == 503, answer[:200]
        assert b"\r\nretry-after: 1\r\n" in answer.lower()
        assert sent < 16 * MIB
        # Small bodies still fit once it is gone.
        r = requests.put(f"{proc.url}/board/raw", json={"packages": []}, timeout=10)
        assert (r.status_code, r.json()) == (200, None)
    finally:
        proc.stop(graceful=False)


def ask_for_event(port: int, name: str, index: int, window: int | None = None) -> socket.socket:
    """A client that asks for event `index` of `name` and reads nothing yet; the kernel takes
    at most `window` bytes of the answer for it when given."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    sock.sendall(f"GET /acq/event?acquisition={name}&index={index} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return sock


def read_answer(sock: socket.socket) -> tuple[bytes, bytes]:
    """(head, body) of the answer on `sock`, the body as far as the server sent it."""
    sock.settimeout(20)
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(data), b""
        data += chunk
    head, _, start = bytes(data).partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
    body = bytearray(start)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        body += chunk
    return head, bytes(body)


def test_clients_that_do_not_read_a_large_event_hold_no_copy_of_it(server_process, tmp_path):
    # 60 clients x 30 MiB: 1.8 GB if every answer were held whole until its client reads.
    root = tmp_path / "acquisitions"
    event = os.urandom(30 * MIB)
    write_acquisition(root / "big", falkenv3_params(), [[b"small", event]])
    write_acquisition(root / "cut", falkenv3_params(), [[event]])
    requests.get(f"{server_process.url}/acq/event", params={"acquisition": "big", "index": 0}, timeout=10)
    idle = [ask_for_event(server_process.port, "big", 1, window=4096) for _ in range(60)]
    reader = ask_for_event(server_process.port, "big", 1)
    time.sleep(2)
    assert server_process.peak() < RSS_GOAL, server_process.peak() / MIB

    # The event is read from its file as the client takes it: whole, even when the
    # acquisition is deleted meanwhile ...
    assert requests.delete(f"{server_process.url}/acq", params={"name": "big"}, timeout=30).status_code == 200
    head, body = read_answer(reader)
    assert head.startswith(b"HTTP/1.1 200 ") and body == event

    # ... and a file cut shorter meanwhile ends the answer short, with the connection closed,
    # never padded or mixed with other bytes.
    short = ask_for_event(server_process.port, "cut", 0)
    time.sleep(0.5)
    os.truncate(root / "cut" / "0.bin", 2 * MIB)
    head, body = read_answer(short)
    assert head.startswith(b"HTTP/1.1 200 ") and f"content-length: {len(event)}".encode() in head.lower()
    assert len(body) < len(event) and event.startswith(body)
    for sock in idle + [reader, short]:
        sock.close()
