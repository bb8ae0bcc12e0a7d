"""D2XX and D3XX links on the simulated vendor libraries, with the board simulator on a
pseudo-terminal behind them:
CPU use of the server process with the link open and no traffic, in percent of one core over
--seconds each (goal: below 1 %), and the median round trip of one register read through
GET /board/raw over --rounds requests.

Baseline from the same run and server: the same figures with a UDP link to tarn-boardsim.
Prints `name: value unit` lines. Usage: python bench/bench_ftdi_links.py [--seconds S] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from boardsim import BoardSim  # noqa: E402
from ftdi_sim import ServerProcess, fake_libraries  # noqa: E402

from benchlib import free_port, percent_over  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def put(url: str, path: str, **params) -> None:
    r = requests.put(url + path, params=params, timeout=10)
    assert (r.status_code, r.json()) == (200, None), r.text


def read_round_trips(session: requests.Session, url: str, rounds: int) -> list[float]:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        r = session.get(url + "/board/raw", json={"packages": ["ad050000"]}, timeout=10)
        times.append(time.perf_counter() - started)
        assert r.status_code == 200, r.text
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=1000)
    args = parser.parse_args()
    fakes = fake_libraries()
    with tempfile.TemporaryDirectory() as tmp, BoardSim(serial=True, lifetime=600) as board:
        env = {
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "TARN_D2XX_LIBRARY": fakes["fake_ftd2xx"],
            "TARN_D3XX_LIBRARY": fakes["fake_ftd3xx"],
            "TARN_FAKE_D2XX_DEVICES": f"BENCH|Bench board|{board.port}",
            "TARN_FAKE_D3XX_DEVICES": f"BENCH|Bench board|{board.port}",
        }
        os.mkdir(os.path.join(tmp, "acq"))
        with ServerProcess(free_port(), os.path.join(tmp, "acq"), env) as server, BoardSim() as sim, \
                requests.Session() as session:
            url = server.url
            # The server alone, with a data format set as in every measurement below: what
            # each link adds is its figure minus this one.
            put(url, "/server/data-format", model="falkenv3", events="face", answers="cafe")
            time.sleep(0.5)
            (idle,) = percent_over(args.seconds, lambda: process_cpu(server.pid))
            print(f"idle_cpu_no_link: {idle:.2f} %", flush=True)
            links = [
                ("udp", "/connection/udp", {"board": sim.address, "receiver": "127.0.0.1:0"}),
                ("d2xx", "/connection/d2xx", {"serial_number": "BENCH"}),
                ("d3xx", "/connection/d3xx", {"serial_number": "BENCH"}),
            ]
            for name, path, params in links:
                put(url, path, **params)
                put(url, "/server/data-format", model="falkenv3", events="face", answers="cafe")
                time.sleep(0.5)  # let the connect settle before measuring
                (idle,) = percent_over(args.seconds, lambda: process_cpu(server.pid))
                print(f"idle_cpu_{name}_link: {idle:.2f} %", flush=True)
                median = 1e3 * statistics.median(read_round_trips(session, url, args.rounds))
                print(f"register_read_{name}_median: {median:.3f} ms", flush=True)
            put(url, "/connection/disconnect")


if __name__ == "__main__":
    main()
