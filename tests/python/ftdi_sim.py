"""Simulated FTDI devices for the end-to-end tests and benchmarks.

`fake_libraries()` builds the stand-in vendor libraries of tests/fakes (or takes them from
$TARN_FAKES_DIR); a simulated device given the path of the board simulator's pseudo-terminal
(`BoardSim(serial=True).port`) carries that board's byte stream. `ServerProcess` runs
`python -m tarnserve` with the given environment, so the libraries it loads stay out of this
process.
"""

from __future__ import annotations

import atexit
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from server_process import ServerProcess  # noqa: F401  (the one way tests start a server process)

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
    # Servers that loaded them have ended by the time this process exits.
    atexit.register(shutil.rmtree, out, ignore_errors=True)
    for name in names:
        target = out / f"{name}.so"
        subprocess.run(
            ["g++", "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", "-pthread",
             str(ROOT / "tests" / "fakes" / f"{name}.cpp"), "-o", str(target)],
            check=True,
        )
        _built[name] = str(target)
    return _built


