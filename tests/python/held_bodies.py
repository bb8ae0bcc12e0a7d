"""Clients that send a request body but its last byte and then hold it, for the tests and the
benchmark of the server's budget for bodies in flight. Every client sends the same shared
bytes, so a hundred clients of 60 MiB cost this process one body, not a hundred."""

from __future__ import annotations

import select
import socket
import time

MIB = 1 << 20


class HeldBody:
    """One client sending a PUT /board/raw body of `len(body) + 1` bytes but the last one."""

    def __init__(self, port: int, body: memoryview):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.head = memoryview((f"PUT /board/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                f"Content-Length: {len(body) + 1}\r\n\r\n").encode())
        self.body = body
        self.answer = b""
        self.closed = False

    @property
    def pending(self) -> bool:
        return bool(self.head) or bool(self.body)

    @property
    def holding(self) -> bool:
        """Sent all but the last byte and neither answered nor closed."""
        return not self.pending and not self.answer and not self.closed

    def on_writable(self) -> None:
        try:
            if self.head:
                self.head = self.head[self.sock.send(self.head):]
            else:
                self.body = self.body[self.sock.send(self.body[: 4 * MIB]):]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.closed = True

    def on_readable(self) -> None:
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if data:
            self.answer += data
        else:
            self.closed = True


def hold_bodies(port: int, clients: int, length: int, seconds: float) -> list[HeldBody]:
    """Sends every client's body of `length` bytes but its last one, until each client holds its
    body or has been answered (or `seconds` pass)."""
    body = memoryview(b" " * (length - 1))
    bodies = [HeldBody(port, body) for _ in range(clients)]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        active = [b for b in bodies if not b.closed and not b.answer]
        if all(not b.pending for b in active):
            break
        readable, writable, _ = select.select(
            [b.sock for b in active], [b.sock for b in active if b.pending], [], 0.1)
        for b in active:
            if b.sock in readable:
                b.on_readable()
            elif b.sock in writable:
                b.on_writable()
    return bodies
