"""`python -m tarnserve` in a process of its own, for tests and benchmarks that must keep the
server's libraries, signals or memory out of the process that drives it: on a loopback port,
with extra environment variables and command-line options, its memory readable from /proc."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import requests


def memory(pid: int, key: str) -> int:
    """VmRSS (resident now) or VmHWM (its peak) of a process, in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


class ServerProcess:
    """`python -m tarnserve` on 127.0.0.1:`port`, writing under `output`."""

    def __init__(self, port: int, output: str, env: dict[str, str] | None = None, options=()):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{port}", "--output", str(output),
             *options],
            env={**os.environ, **(env or {})}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 20
        while True:
            try:
                requests.get(self.url + "/connection/info", timeout=1)
                return
            except requests.ConnectionError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop(graceful=False)
                    raise RuntimeError("the server process did not start") from None
                time.sleep(0.05)

    @property
    def pid(self) -> int:
        return self.process.pid

    def rss(self) -> int:
        return memory(self.pid, "VmRSS")

    def peak(self) -> int:
        return memory(self.pid, "VmHWM")

    def stop(self, graceful: bool = True) -> None:
        """SIGTERM and a wait for the server's own shutdown; without `graceful`, SIGKILL."""
        if self.process.poll() is None:
            if graceful:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=15)
                    return
                except subprocess.TimeoutExpired:
                    pass
            self.process.kill()
        self.process.wait(timeout=10)

    def __enter__(self) -> ServerProcess:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
