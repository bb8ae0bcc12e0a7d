"""The serial link against tarn-boardsim on a pseudo-terminal.

- Ingest: the simulator streams --mb MB of falkenv3 events as fast as the line takes them; the
  server records them and every event is checked byte for byte on disk. Baseline from the same
  run: a plain Python loop reading the same stream from a pseudo-terminal with no server.
- Idle CPU of the server (this process; it only sleeps meanwhile) with a serial link open and
  no traffic, over --seconds (goal: below 1 % of one core). Baseline: the same with a UDP link.
- Register-read round trip: median of --reads single-command GET /board/raw over serial.
  Baseline: the same over UDP.

Prints `name: value unit` lines. Usage: python bench/bench_serial.py [--mb N] [--seconds S] [--reads N]
"""

from __future__ import annotations

import argparse
import os
import select
import statistics
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from boardsim import BoardSim, attach_server, expected_event  # noqa: E402

from benchlib import free_port, own_cpu, percent_over, quiet_stdout  # noqa: E402

CHANNELS, WINDOWS, SAMPLES = 4, 8, 64
STOP = b"\xfa\xce"
SHAPE_ARGS = ["--channels", str(CHANNELS), "--windows", str(WINDOWS), "--samples", str(SAMPLES)]
EVENT_BYTES = len(expected_event(0, CHANNELS, WINDOWS, SAMPLES, STOP))


def put(session: requests.Session, url: str, path: str, **kwargs) -> None:
    r = session.put(url + path, timeout=10, **kwargs)
    assert (r.status_code, r.json()) == (200, None), r.text


def connect_serial(session: requests.Session, url: str, sim: BoardSim) -> None:
    put(session, url, "/connection/serial", params={"port": sim.port, "baud_rate": 4000000})
    put(session, url, "/server/data-format", params={"model": "falkenv3", "events": STOP.hex(), "answers": "cafe"})


def plain_reader(events: int) -> tuple[float, int]:
    """Seconds for a bare read loop to take `events` events from the simulator's line."""
    want = events * EVENT_BYTES
    with BoardSim("--rate", "0", "--events", str(events), "--start", *SHAPE_ARGS, serial=True) as sim:
        fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd, termios.TCSANOW)  # the default would flush what is already waiting
            got = 0
            started = time.perf_counter()
            while got < want:
                ready, _, _ = select.select([fd], [], [], 5.0)
                if not ready:
                    break
                got += len(os.read(fd, 65536))
            took = time.perf_counter() - started
        finally:
            os.close(fd)
    return took, got


def server_ingest(session: requests.Session, url: str, output: Path, events: int) -> tuple[float, int, int]:
    """Seconds from the start command until the last of `events` events is on disk, the events
    recorded and the bytes they hold; every event is compared with what the simulator sent."""
    import tarnstore

    with BoardSim("--rate", "0", "--events", str(events), *SHAPE_ARGS, serial=True) as sim:
        connect_serial(session, url, sim)
        metadata = (f"params:\n  model: falkenv3\n  channels: {CHANNELS}\n  windows: {WINDOWS}\n"
                    f"  samples: {SAMPLES}\nregisters: {{}}\n")
        r = session.post(f"{url}/acq", params={"name": "ingest"}, json={"metadata": metadata}, timeout=10)
        assert r.status_code == 200, r.text
        put(session, url, "/acq/output", params={"name": "ingest"})
        path = output / "ingest"
        started = time.perf_counter()
        put(session, url, "/board/raw", json={"packages": ["ae000001"]})
        deadline = started + 120
        while time.perf_counter() < deadline:
            try:
                acq = tarnstore.Acquisition(str(path))
                if len(acq) >= events and acq.raw_event(events - 1)["rawdata"].endswith(STOP):
                    break
            except (OSError, IndexError):
                pass
            time.sleep(0.01)
        took = time.perf_counter() - started
        put(session, url, "/acq/output")
        sim.stop()
    acq = tarnstore.Acquisition(str(path))
    recorded = len(acq)
    stored = 0
    for i in range(recorded):
        raw = acq.raw_event(i)["rawdata"]
        assert raw == expected_event(i, CHANNELS, WINDOWS, SAMPLES, STOP), f"event {i} differs"
        stored += len(raw)
    return took, recorded, stored


def read_round_trips(session: requests.Session, url: str, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        r = session.get(f"{url}/board/raw", json={"packages": ["ad050000"]}, timeout=10)
        times.append(time.perf_counter() - started)
        assert r.status_code == 200 and r.json()["packages"][0].startswith("ad050505"), r.text
    return 1e3 * statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=20.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--reads", type=int, default=1000)
    args = parser.parse_args()
    import tarnserve

    events = max(1, int(args.mb * 1e6 / EVENT_BYTES))
    plain_seconds, plain_bytes = plain_reader(events)

    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        output = Path(tmp) / "acq"
        output.mkdir()
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        session = requests.Session()
        with quiet_stdout():
            server = tarnserve.Server(("127.0.0.1", port), str(output), serial_ports=["/dev/pts/*"])
            server.start()
            try:
                ingest_seconds, recorded, stored = server_ingest(session, url, output, events)

                with BoardSim(serial=True) as sim:
                    connect_serial(session, url, sim)
                    serial_read_ms = read_round_trips(session, url, args.reads)
                    time.sleep(0.5)  # let the reads' work settle before measuring
                    (serial_idle,) = percent_over(args.seconds, own_cpu)
                with BoardSim() as sim:
                    attach_server(url, sim, http=session)
                    udp_read_ms = read_round_trips(session, url, args.reads)
                    time.sleep(0.5)
                    (udp_idle,) = percent_over(args.seconds, own_cpu)
            finally:
                server.stop()
                del server

    print(f"serial_ingest_events: {recorded} of {events} events")
    print(f"serial_ingest_bytes: {stored} of {events * EVENT_BYTES} bytes")
    print(f"serial_ingest_rate: {stored / ingest_seconds / 1e6:.2f} MB/s")
    print(f"baseline_plain_reader_bytes: {plain_bytes} of {events * EVENT_BYTES} bytes")
    print(f"baseline_plain_reader_rate: {plain_bytes / plain_seconds / 1e6:.2f} MB/s")
    print(f"idle_serial_server_cpu: {serial_idle:.3f} %")
    print(f"baseline_idle_udp_server_cpu: {udp_idle:.3f} %")
    print(f"serial_register_read_median: {serial_read_ms:.3f} ms")
    print(f"baseline_udp_register_read_median: {udp_read_ms:.3f} ms")


if __name__ == "__main__":
    main()
