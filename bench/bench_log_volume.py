"""Log volume of large, repeated requests: bytes a server writes to its console and its log
files while a client sends PUT /board/raw requests of 2,000 commands each, with and without
a board link (with one, every command is logged as it is sent; without, the request fails
and its error record carries the payload in the handler span).

The server runs in a child process (`python -m tarnserve`) with its own data directory, so
the log files it writes are the only ones counted. Baseline: the bytes of the request bodies
of one case, which a log that records whole payloads writes at least once per destination.
Prints `name: value unit` lines.

    .venv/bin/python bench/bench_log_volume.py [--requests N]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import requests

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from benchlib import free_port, wait_until_listening  # noqa: E402

COMMANDS_PER_REQUEST = 2000


def directory_bytes(path: pathlib.Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def run(requests_per_case: int) -> dict[str, float]:
    figures: dict[str, float] = {}
    with tempfile.TemporaryDirectory(prefix="tarn-log-volume-") as tmp:
        root = pathlib.Path(tmp)
        (root / "out").mkdir()
        console = root / "console.txt"
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=str(root / "data"))
        with open(console, "wb") as out:
            server = subprocess.Popen(
                [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{port}",
                 "--output", str(root / "out")],
                stdout=out, stderr=subprocess.DEVNULL, env=env,
            )
        url = f"http://127.0.0.1:{port}"
        board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        board.bind(("127.0.0.1", 0))
        try:
            wait_until_listening(port)
            payload = {"packages": [f"{i:08x}" for i in range(COMMANDS_PER_REQUEST)]}
            session = requests.Session()
            logs = root / "data"

            def case(name: str) -> None:
                console_before = console.stat().st_size
                files_before = directory_bytes(logs)
                started = time.perf_counter()
                for _ in range(requests_per_case):
                    session.put(f"{url}/board/raw", json=payload, timeout=30)
                elapsed = time.perf_counter() - started
                time.sleep(1.5)  # lets the file writer and any late summary land
                figures[f"{name}_console_bytes"] = console.stat().st_size - console_before
                figures[f"{name}_file_bytes"] = directory_bytes(logs) - files_before
                figures[f"{name}_seconds"] = elapsed

            case("no_link")
            receiver = free_port()
            r = session.put(f"{url}/connection/udp",
                            params={"board": f"127.0.0.1:{board.getsockname()[1]}",
                                    "receiver": f"127.0.0.1:{receiver}"}, timeout=10)
            r.raise_for_status()
            case("udp_link")
        finally:
            board.close()
            server.terminate()
            server.wait(timeout=30)
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=50, help="requests per case")
    args = parser.parse_args()
    figures = run(args.requests)
    print(f"requests_per_case: {args.requests} requests")
    print(f"commands_per_request: {COMMANDS_PER_REQUEST} commands")
    body = json.dumps({"packages": [f"{i:08x}" for i in range(COMMANDS_PER_REQUEST)]})
    print(f"baseline_payload_bytes_per_case: {len(body) * args.requests} bytes")
    for name, value in figures.items():
        unit = "s" if name.endswith("seconds") else "bytes"
        print(f"{name}: {value:.3f} {unit}" if unit == "s" else f"{name}: {int(value)} {unit}")


if __name__ == "__main__":
    main()
