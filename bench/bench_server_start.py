"""How long Server.start() takes on a free loopback port (goal: median below 50 ms).

Baseline: a bare socket bind + listen + connect, the least any start-up could cost.
Prints `name: value unit` lines. Usage: python bench/bench_server_start.py [--runs N]
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import tempfile
import time

from benchlib import free_port, quiet_stdout


def time_server_starts(runs: int, output: str) -> list[float]:
    import tarnserve

    samples = []
    for _ in range(runs):
        server = tarnserve.Server(("127.0.0.1", free_port()), output)
        began = time.perf_counter()
        server.start()
        samples.append(time.perf_counter() - began)
        server.stop()
    return samples


def time_bare_sockets(runs: int) -> list[float]:
    samples = []
    for _ in range(runs):
        began = time.perf_counter()
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            with socket.create_connection(listener.getsockname()):
                pass
        samples.append(time.perf_counter() - began)
    return samples


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        # Logs go to a throw-away directory unless the caller chose one.
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        with quiet_stdout():
            starts = time_server_starts(args.runs, os.path.join(tmp, "acq"))
        bare = time_bare_sockets(args.runs)
    print(f"server_start_median: {statistics.median(starts) * 1e3:.2f} ms")
    print(f"server_start_max: {max(starts) * 1e3:.2f} ms")
    print(f"baseline_bind_listen_connect_median: {statistics.median(bare) * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
