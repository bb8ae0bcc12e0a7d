"""Event fetches over HTTP: `wrk` with keep-alive connections against GET /acq/event for one
4 KB falkenv3 event, beside the same `wrk` run against the server's cheapest endpoints
(GET /acq/output and GET /connection/info, both a round trip to a worker and a few bytes of
JSON) as the baseline. The server runs in its own process, its console discarded.

Prints `name: value unit` lines: requests/s of each endpoint and the event fetch rate as a
fraction of the best baseline. Usage: python bench/bench_event_fetch.py [--threads 2]
[--connections 8] [--duration 10] [--events 1000]
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
import falkenv3_data  # noqa: E402
from bench_ingest import ServerProcess  # noqa: E402

REQUESTS_PER_S = re.compile(r"^Requests/sec:\s+([0-9.]+)", re.MULTILINE)
NON_2XX = re.compile(r"^\s*Non-2xx or 3xx responses:\s+(\d+)", re.MULTILINE)
SOCKET_ERRORS = re.compile(r"^\s*Socket errors:.*$", re.MULTILINE)


def wrk(url: str, threads: int, connections: int, duration: float) -> float:
    """Requests/s of one wrk run; refuses a run with failed requests, whose rate means nothing."""
    result = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration:g}s", url],
                            capture_output=True, text=True, check=True)
    failed = NON_2XX.search(result.stdout)
    errors = SOCKET_ERRORS.search(result.stdout)
    if failed or errors:
        raise RuntimeError(f"wrk saw failures against {url}:\n{result.stdout}")
    return float(REQUESTS_PER_S.search(result.stdout).group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--duration", type=float, default=10.0, help="seconds per wrk run")
    parser.add_argument("--events", type=int, default=1000, help="events in the acquisition")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (Debian package wrk)")

    with tempfile.TemporaryDirectory(prefix="tarn-fetch-") as tmp:
        server = ServerProcess(Path(tmp))
        try:
            events = falkenv3_data.make_events(args.events)
            falkenv3_data.write_acquisition(server.output / "fetch", falkenv3_data.params(), events)
            index = args.events // 2
            event_url = f"{server.url}/acq/event?acquisition=fetch&index={index}"
            reply = requests.get(event_url, timeout=10)
            if reply.status_code != 200 or reply.content != events[index]:
                raise RuntimeError(f"GET /acq/event did not return the event: {reply.status_code} {reply.text[:200]}")
            for path in ("/acq/output", "/connection/info"):
                requests.get(f"{server.url}{path}", timeout=10).raise_for_status()

            print(f"event_fetch_event_size: {len(events[index])} bytes")
            print(f"event_fetch_wrk: {args.threads} threads, {args.connections} connections, {args.duration:g} s")
            fetch = wrk(event_url, args.threads, args.connections, args.duration)
            baselines = {
                "acq_output": wrk(f"{server.url}/acq/output", args.threads, args.connections, args.duration),
                "connection_info": wrk(f"{server.url}/connection/info", args.threads, args.connections, args.duration),
            }
        finally:
            server.stop()

    print(f"event_fetch_requests: {fetch:.0f} requests/s")
    for name, rate in baselines.items():
        print(f"baseline_{name}_requests: {rate:.0f} requests/s")
    print(f"event_fetch_vs_best_baseline: {fetch / max(baselines.values()):.2f} x")


if __name__ == "__main__":
    main()
