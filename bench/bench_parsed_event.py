"""Latency of GET /acq/event/parsed for the newest event of the current output while the board
simulator records (falkenv3, its default shape of 4 channels x 8 windows x 64 samples), beside
GET /acq/event for the raw bytes of the same index as the baseline. Also the parsed event with
stored pedestals subtracted, as a page showing corrected values asks for it.

Each series is `--requests` sequential requests on its own keep-alive connection; the series
take turns request by request, so all of them see the same recording load. The server runs
as `python -m tarnserve` in a process of its own, its console in a file.

Prints `name: value unit` lines. Usage: python bench/bench_parsed_event.py [--requests 1000]
[--rate 10]
"""

from __future__ import annotations

import argparse
import gzip
import http.client
import json
import pickle
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_ingest import ServerProcess  # noqa: E402  (puts tests/python on the path too)
from boardsim import BoardSim  # noqa: E402

CHANNELS, WINDOWS, SAMPLES = 4, 8, 64  # the simulator's default shape
METADATA = (f"params:\n  model: falkenv3\n  channels: {CHANNELS}\n  windows: {WINDOWS}\n"
            f"  samples: {SAMPLES}\nregisters: {{}}\n")


class Client:
    """One keep-alive connection; `get` returns (seconds, status, body)."""

    def __init__(self, port: int):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15)

    def get(self, path: str) -> tuple[float, int, bytes]:
        start = time.perf_counter()
        self.connection.request("GET", path)
        response = self.connection.getresponse()
        body = response.read()
        return time.perf_counter() - start, response.status, body


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=10.0, help="simulator data rate, MB/s")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        server = ServerProcess(Path(tmp))
        sim = BoardSim("--rate", str(args.rate), lifetime=600)
        try:
            server.call("PUT", "/connection/udp", params={"board": sim.address, "receiver": "127.0.0.1:0"})
            server.call("PUT", "/server/data-format", params={"model": "falkenv3", "events": "face", "answers": "cafe"})
            server.call("POST", "/acq", params={"name": "live"}, json={"metadata": METADATA})
            table = [[[100.0 + c + w + s / 64 for s in range(SAMPLES)] for w in range(WINDOWS)] for c in range(CHANNELS)]
            server.call("PUT", "/acq/misc-data", params={"acquisition": "live", "type": "pedestals_calibration"},
                        data=gzip.compress(pickle.dumps({"data": table})))
            server.call("PUT", "/acq/output", params={"name": "live"})
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})

            parsed, raw, corrected = Client(server.port), Client(server.port), Client(server.port)
            deadline = time.monotonic() + 20
            while parsed.get("/acq/event/parsed")[1] != 200:  # until the first event is written
                if time.monotonic() > deadline:
                    raise RuntimeError("no event was recorded")
                time.sleep(0.05)

            times = {"parsed": [], "raw": [], "pedestals": []}
            indices = []
            body_bytes = 0
            for _ in range(args.requests):
                seconds, status, body = parsed.get("/acq/event/parsed")
                if status != 200:
                    raise RuntimeError(f"parsed event: {status} {body[:200]!r}")
                event = json.loads(body)
                times["parsed"].append(seconds)
                indices.append(event["index"])
                body_bytes = len(body)
                seconds, status, _ = raw.get(f"/acq/event?acquisition=live&index={event['index']}")
                if status != 200:
                    raise RuntimeError(f"raw event: {status}")
                times["raw"].append(seconds)
                seconds, status, body = corrected.get("/acq/event/parsed?pedestals=1")
                if status != 200 or not json.loads(body)["pedestals_applied"]:
                    raise RuntimeError(f"corrected event: {status} {body[:200]!r}")
                times["pedestals"].append(seconds)
            server.call("PUT", "/board/raw", json={"packages": ["ae000000"]})
        finally:
            sim.stop()
            server.stop()

    print(f"requests: {args.requests} per series")
    print(f"recording_rate: {args.rate:g} MB/s")
    print(f"newest_index_advanced: {indices[-1] - indices[0]} events")
    print(f"parsed_body: {body_bytes} bytes")
    for name, label, note in (("raw", "raw_event", " (baseline)"), ("parsed", "parsed_event", ""),
                              ("pedestals", "parsed_event_pedestals", "")):
        values = times[name]
        print(f"{label}_median: {1e3 * statistics.median(values):.3f} ms{note}")
        print(f"{label}_p99: {1e3 * percentile(values, 0.99):.3f} ms{note}")
    print(f"parsed_over_raw_median: {statistics.median(times['parsed']) / statistics.median(times['raw']):.2f} x")


if __name__ == "__main__":
    main()
