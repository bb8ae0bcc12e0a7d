"""CPU used by an idle server holding a UDP link, in percent of one core (goal: below 1 %).

Starts a server, connects it over UDP to a loopback socket that plays a silent board, and
measures the process's own CPU time (all threads) while nothing arrives. Baselines from the
same run: the same process sleeping before any server exists, and the started server
before the link is opened. Prints `name: value unit` lines.
Usage: python bench/bench_idle_cpu_udp.py [--seconds S]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import resource
import socket
import sys
import tempfile
import time

import requests


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def idle_percent(seconds: float) -> float:
    cpu0, wall0 = cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    cpu1, wall1 = cpu_seconds(), time.monotonic()
    return 100.0 * (cpu1 - cpu0) / (wall1 - wall0)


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    import tarnserve

    baseline = idle_percent(args.seconds)
    with tempfile.TemporaryDirectory() as tmp, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as board:
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        board.bind(("127.0.0.1", 0))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = tarnserve.Server(("127.0.0.1", port), os.path.join(tmp, "acq"))
        url = f"http://127.0.0.1:{port}"
        with quiet_stdout():
            server.start()
            try:
                time.sleep(0.5)  # let start-up work settle before measuring
                unconnected = idle_percent(args.seconds)
                with requests.Session() as session:
                    response = session.put(
                        f"{url}/connection/udp",
                        params={"board": f"127.0.0.1:{board.getsockname()[1]}",
                                "receiver": "127.0.0.1:0"},
                        timeout=10)
                    response.raise_for_status()
                time.sleep(0.5)
                connected = idle_percent(args.seconds)
            finally:
                server.stop()
                del server

    print(f"idle_udp_connected_cpu: {connected:.3f} %")
    print(f"idle_server_unconnected_cpu: {unconnected:.3f} %")
    print(f"baseline_idle_python_cpu: {baseline:.3f} %")


if __name__ == "__main__":
    main()
