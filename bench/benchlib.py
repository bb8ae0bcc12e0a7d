"""Pieces shared by the benchmark scripts: processor time, free ports, a quiet console."""

from __future__ import annotations

import contextlib
import os
import resource
import socket
import sys
import time


def own_cpu() -> float:
    """Processor seconds used by this process, all threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percent_over(seconds: float, *readers) -> list[float]:
    """Percent of one core used over `seconds` of sleep, per processor-time reader."""
    before = [r() for r in readers]
    wall0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - wall0
    return [100.0 * (r() - b) / wall for r, b in zip(readers, before)]


def wait_until_listening(port: int, limit: float = 20.0) -> None:
    """Returns once something accepts TCP connections on the loopback port."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("the server did not start")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def quiet_stdout():
    """The server logs to standard output; keep that out of the figures."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def best_time(work, repeats: int) -> float:
    """The shortest wall time of `repeats` calls of `work`."""
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - started)
    return best
