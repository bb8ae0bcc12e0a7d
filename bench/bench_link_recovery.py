"""Time from a board's return to the first event recorded, over UDP and over a serial port.

UDP: the server's link points at a board that is not up; a command has been refused by its
host, so the link is lost. The simulator then comes up on the board's address and streams by
itself. Serial: the board's port (a stable symbolic link, as udev makes) went away `--away`
seconds ago, so the reader's waits between reopen attempts have grown; the simulator then comes
back on a new pseudo-terminal, the link is pointed at it and the board streams.

Each figure is the median over --repeats returns (and, as `_first`, the first of them), measured from just before the simulator is
started (UDP) or the name is pointed at the new port (serial) to the first event counted in the
acquisition (GET /acq/show, polled every millisecond). Beside each: the same on a link that never failed (board
started after the output is set), the baseline the recovery is to match. Goal: under 1 s.

Usage: python bench/bench_link_recovery.py [--repeats 5] [--away 0.5,12]
"""

from __future__ import annotations

import argparse
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
from boardsim import BoardSim  # noqa: E402

from benchlib import free_port, quiet_stdout  # noqa: E402

SHAPE = ["--channels", "4", "--windows", "8", "--samples", "64", "--rate", "5"]
METADATA = "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n"


class Run:
    """A server recording into a fresh acquisition of its own."""

    def __init__(self, url: str):
        self.url = url
        self.count = 0

    def call(self, method: str, path: str, **kwargs) -> requests.Response:
        r = requests.request(method, self.url + path, timeout=10, **kwargs)
        if r.status_code != 200:
            raise RuntimeError(f"{method} {path}: {r.status_code} {r.text}")
        return r

    def begin(self) -> None:
        self.count += 1
        name = f"run{self.count}"
        self.call("PUT", "/server/data-format", params={"model": "falkenv3", "events": "face", "answers": "cafe"})
        self.call("POST", "/acq", params={"name": name}, json={"metadata": METADATA})
        self.call("PUT", "/acq/output", params={"name": name})

    def recording(self) -> dict:
        return self.call("GET", "/server/debug-info").json()["recording"]

    def events(self) -> int:
        # Not debug-info: its host figures take a 200 ms measuring window now and then.
        shown = self.call("GET", "/acq/show", params={"name": f"run{self.count}", "len": "true"}).json()
        return shown["len"] or 0

    def state(self) -> str | None:
        return self.call("GET", "/connection/info").json()["state"]

    def wait(self, predicate, limit: float = 30.0) -> float:
        """Seconds until `predicate()` holds, polled every millisecond."""
        started = time.perf_counter()
        while not predicate():
            if time.perf_counter() - started > limit:
                raise TimeoutError("the server did not get there")
            time.sleep(0.001)
        return time.perf_counter()

    def first_event(self) -> float:
        return self.wait(lambda: self.events() > 0)


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def udp_return(run: Run, lost_first: bool) -> float:
    port = free_udp_port()
    run.call("PUT", "/connection/udp", params={"board": f"127.0.0.1:{port}", "receiver": "127.0.0.1:0"})
    receiver = run.call("GET", "/connection/info").json()["connection_info"]["receiver_port"]
    run.begin()
    if lost_first:
        run.call("PUT", "/board/raw", json={"packages": ["ae000000"]})
        run.wait(lambda: run.state() == "lost")
    started = time.perf_counter()
    with BoardSim(*SHAPE, "--board", f"127.0.0.1:{port}", "--receiver", f"127.0.0.1:{receiver}", "--start"):
        seen = run.first_event()
    return seen - started


def serial_return(run: Run, away: float | None, workdir: Path) -> float:
    """`away` None: a link that never failed, the board starting to stream once it is set up."""
    name = workdir / f"ttyBOARD{run.count}"

    def point_at(path: str) -> None:
        fresh = workdir / "next"
        fresh.symlink_to(path)
        fresh.replace(name)

    first = BoardSim(*SHAPE, serial=True)
    point_at(first.port)
    run.call("PUT", "/connection/serial", params={"port": str(name), "baud_rate": 115200})
    run.begin()
    if away is not None:
        first.stop()
        name.unlink()
        run.wait(lambda: run.state() in ("lost", "reopening"))
        time.sleep(away)
        second = BoardSim(*SHAPE, "--start", serial=True)
        started = time.perf_counter()
        point_at(second.port)
    else:
        second = first
        started = time.perf_counter()
        run.call("PUT", "/board/raw", json={"packages": ["ae000001"]})
    try:
        seen = run.first_event()
    finally:
        second.stop()
        first.stop()
        run.call("PUT", "/connection/disconnect")
    return seen - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--away", default="0.5,12", help="seconds the serial board stays away")
    args = parser.parse_args()
    aways = [float(a) for a in args.away.split(",")]

    import tarnserve

    def median_ms(measure) -> tuple[float, float]:
        """The first measurement (what a user meets first) and the median of all."""
        times = [measure() for _ in range(args.repeats)]
        return 1000 * times[0], 1000 * statistics.median(times)

    with tempfile.TemporaryDirectory(prefix="tarn-recovery-") as tmp:
        output = Path(tmp) / "acq"
        output.mkdir()
        port = free_port()
        with quiet_stdout():
            server = tarnserve.Server(("127.0.0.1", port), str(output), serial_ports=["/dev/pts/*"])
            server.start()
            try:
                run = Run(f"http://127.0.0.1:{port}")
                figures = {
                    "udp_first_event_healthy_link": median_ms(lambda: udp_return(run, False)),
                    "udp_first_event_after_return": median_ms(lambda: udp_return(run, True)),
                    "serial_first_event_healthy_link": median_ms(lambda: serial_return(run, None, Path(tmp))),
                }
                for away in aways:
                    figures[f"serial_first_event_after_return_away_{away:g}s"] = median_ms(
                        lambda: serial_return(run, away, Path(tmp)))
                attempts = run.recording()["link_reopen_attempts"]
            finally:
                server.stop()
    for name, (first, median) in figures.items():
        print(f"{name}_first: {first:.1f} ms")
        print(f"{name}: {median:.1f} ms")
    print(f"serial_reopen_attempts_total: {attempts} attempts")
    print("recovery_goal: 1000 ms")


if __name__ == "__main__":
    main()
