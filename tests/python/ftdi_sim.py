"""Simulated FTDI devices for the end-to-end tests and benchmarks.

`fake_libraries()` builds the stand-in vendor libraries of tests/fakes (or takes them from
$TARN_FAKES_DIR); a simulated device given the path of the board simulator's pseudo-terminal
(`BoardSim(serial=True).port`) carries that board's byte stream. `ServerProcess` runs
`python -m tarnserve` with the given environment, so the libraries it loads stay out of this
process.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests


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
