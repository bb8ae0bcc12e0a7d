"""Simulated FTDI devices for the end-to-end tests and benchmarks.

`fake_libraries()` builds the stand-in vendor libraries of tests/fakes (or takes them from
$TARN_FAKES_DIR). `PtyBoard` plays a board behind such a device over a pseudo-terminal: it
answers register reads (AD rr ii ii -> AD rr vv vv ii ii + answer stop word, register r
holding r r) and, once AE 00 00 01 arrives, streams falkenv3 events numbered from 0 (see
boardsim.expected_event) until `events` have gone. `ServerProcess` runs `python -m
tarnserve` with the given environment, so the libraries it loads stay out of this process.
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

import requests

from boardsim import expected_event

ROOT = Path(__file__).resolve().parents[2]
_built: dict[str, str] = {}


def fake_libraries() -> dict[str, str]:
    """Paths of fake_ftd2xx.so and fake_ftd3xx.so, built once per process when needed."""
    if _built:
        return _built
    given = os.environ.get("TARN_FAKES_DIR")
    names = ["fake_ftd2xx", "fake_ftd3xx"]
    if given and all((Path(given) / f"{n}.so").is_file() for n in names):
        _built.update({n: str(Path(given) / f"{n}.so") for n in names})
        return _built
    out = Path(tempfile.mkdtemp(prefix="tarn-fakes-"))
    for name in names:
        target = out / f"{name}.so"
        subprocess.run(
            ["g++", "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", "-pthread",
             str(ROOT / "tests" / "fakes" / f"{name}.cpp"), "-o", str(target)],
            check=True,
        )
        _built[name] = str(target)
    return _built


class PtyBoard:
    """A board on the master side of a pseudo-terminal; `path` is the slave for the device."""

    def __init__(self, channels: int, windows: int, samples: int, events: int,
                 event_stop: bytes = b"\xfa\xce", answer_stop: bytes = b"\xca\xfe", lifetime: float = 120.0):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)  # the device sets raw mode too; this covers bytes sent before
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self._slave)
        self.shape = (channels, windows, samples)
        self.events, self.event_stop, self.answer_stop = events, event_stop, answer_stop
        self.sent_events = 0
        self.commands: list[bytes] = []
        self._streaming = threading.Event()
        self._stop = threading.Event()
        self._write_lock = threading.Lock()
        self._deadline = time.monotonic() + lifetime
        self._threads = [threading.Thread(target=f, daemon=True) for f in (self._serve, self._stream)]
        for t in self._threads:
            t.start()

    def _alive(self) -> bool:
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _write(self, data: bytes) -> bool:
        view = memoryview(data)
        while view and self._alive():
            _, ready, _ = select.select([], [self.master], [], 0.1)
            if not ready:
                continue
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                continue
            except OSError:
                return False
        return not view

    def _serve(self) -> None:
        pending = b""
        while self._alive():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                time.sleep(0.01)
                continue
            while len(pending) >= 4:
                command, pending = pending[:4], pending[4:]
                self.commands.append(command)
                if command[0] == 0xAD:
                    register = command[1]
                    answer = bytes([0xAD, register, register, register]) + command[2:4] + self.answer_stop
                    with self._write_lock:
                        self._write(answer)
                elif command[0] == 0xAE and command[1] == 0:
                    (self._streaming.set if command[3] == 1 else self._streaming.clear)()

    def _stream(self) -> None:
        while self._alive() and self.sent_events < self.events:
            if not self._streaming.wait(0.05):
                continue
            event = expected_event(self.sent_events, *self.shape, self.event_stop)
            with self._write_lock:
                if not self._write(event):
                    return
            self.sent_events += 1

    def close(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        os.close(self.master)
        os.close(self._slave)

    def __enter__(self) -> "PtyBoard":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class ServerProcess:
    """`python -m tarnserve` on 127.0.0.1:`port` with extra environment variables."""

    def __init__(self, port: int, output: str, env: dict[str, str]):
        self.url = f"http://127.0.0.1:{port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{port}", "--output", output],
            env={**os.environ, **env}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 20
        while True:
            try:
                requests.get(self.url + "/connection/info", timeout=1)
                return
            except requests.ConnectionError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the server process did not start")
                time.sleep(0.05)

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self) -> "ServerProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
