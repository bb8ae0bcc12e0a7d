"""Register reads through GET /board/raw against tarn-boardsim: median round trip of one read
(goal: below 1 ms) and of 100 reads in one request (goal: below 20 ms).

Baseline from the same run: a read command sent from Python straight to the simulator over
UDP and its answer received, with no server in between. Prints `name: value unit` lines.
Usage: python bench/bench_register_read.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from boardsim import BoardSim, attach_server  # noqa: E402

from benchlib import free_port, quiet_stdout  # noqa: E402




def median_ms(samples: list[float]) -> float:
    return 1e3 * statistics.median(samples)


def raw_round_trips(sim: BoardSim, rounds: int) -> list[float]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1.0)
        sock.connect(("127.0.0.1", sim.port))
        times = []
        for i in range(rounds):
            command = bytes([0xAD, 0x05, (i >> 8) & 0xFF, i & 0xFF])
            start = time.perf_counter()
            sock.send(command)
            answer = sock.recv(2048)
            times.append(time.perf_counter() - start)
            assert answer[16 + 4 : 16 + 6] == command[2:4]
        return times


def http_round_trips(session: requests.Session, url: str, commands: list[str], rounds: int) -> list[float]:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        r = session.get(f"{url}/board/raw", json={"packages": commands}, timeout=10)
        times.append(time.perf_counter() - start)
        r.raise_for_status()
        assert len(r.json()["packages"]) == len(commands)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300, help="round trips of one read (100 reads: a third)")
    args = parser.parse_args()
    import tarnserve

    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        with BoardSim() as sim, quiet_stdout():
            baseline = raw_round_trips(sim, args.rounds)
            server = tarnserve.Server(("127.0.0.1", port), os.path.join(tmp, "acq"))
            server.start()
            try:
                with requests.Session() as session:
                    attach_server(url, sim, session)
                    http_round_trips(session, url, ["ad050000"], 20)  # warm-up
                    one = http_round_trips(session, url, ["ad050000"], args.rounds)
                    hundred = http_round_trips(session, url, [f"ad{r:02x}0000" for r in range(100)],
                                               max(args.rounds // 3, 10))
                    empty = http_round_trips(session, url, [], args.rounds)
            finally:
                server.stop()
                del server

    print(f"register_read_1_median: {median_ms(one):.3f} ms")
    print(f"register_read_100_median: {median_ms(hundred):.3f} ms")
    print(f"baseline_http_empty_read_median: {median_ms(empty):.3f} ms")
    print(f"baseline_raw_udp_read_median: {median_ms(baseline):.3f} ms")


if __name__ == "__main__":
    main()
