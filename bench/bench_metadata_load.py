"""Recording while clients post large metadata: datagrams and events lost.

A server process records the simulator's falkenv3 stream at --rate MB/s for --seconds while
--clients threads keep posting POST /acq bodies whose metadata text is --metadata-mb MB long
(refused by the metadata size cap, but each body is still received and decoded). Prints the
datagrams the kernel dropped on the board socket, the events the simulator sent and the server
wrote, the requests made, and the same recording without the clients as the baseline.
Goal: 0 datagrams dropped, every event written.

Usage: python bench/bench_metadata_load.py [--rate 50] [--seconds 10] [--clients 16] [--metadata-mb 60]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "bench"))
from boardsim import BoardSim, attach_server  # noqa: E402
from bench_ingest import ServerProcess, metadata_yaml  # noqa: E402


def poster(url: str, body: bytes, stop: threading.Event, counts: dict) -> None:
    session = requests.Session()
    n = 0
    while not stop.is_set():
        n += 1
        try:
            r = session.post(f"{url}/acq", params={"name": f"big{threading.get_ident()}-{n}"}, data=body,
                             headers={"Content-Type": "application/json"}, timeout=60)
            counts[r.status_code] = counts.get(r.status_code, 0) + 1
        except requests.RequestException:
            counts["error"] = counts.get("error", 0) + 1


def record(rate: float, seconds: float, clients: int, metadata_mb: float, workdir: Path) -> dict:
    server = ServerProcess(workdir)
    counts: dict = {}
    try:
        sim = BoardSim("--rate", f"{rate:g}", "--duration", f"{seconds:g}", lifetime=seconds + 120)
        with sim:
            attach_server(server.url, sim)
            server.call("POST", "/acq", params={"name": "run"}, json={"metadata": metadata_yaml()})
            server.call("PUT", "/acq/output", params={"name": "run"})
            text = "params:\n  model: falkenv3\nnote: '" + "x" * int(metadata_mb * 1e6) + "'\n"
            body = json.dumps({"metadata": text}).encode()
            stop = threading.Event()
            threads = [threading.Thread(target=poster, args=(server.url, body, stop, counts))
                       for _ in range(clients)]
            for t in threads:
                t.start()
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})
            time.sleep(seconds + 1)
            stop.set()
            for t in threads:
                t.join(120)
            sent = sim.stop()["events"]
        time.sleep(1)
        figures = server.call("GET", "/server/debug-info").json()["recording"]
    finally:
        server.stop()
    return {"sent": sent, "written": figures["output_events"], "drops": figures["kernel_drops_total"],
            "requests": sum(v for k, v in counts.items() if k != "error"), "counts": counts}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=50.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--metadata-mb", type=float, default=60.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarn-metadata-load-") as tmp:
        for label, clients in (("baseline", 0), ("with_clients", args.clients)):
            r = record(args.rate, args.seconds, clients, args.metadata_mb, Path(tmp) / label)
            print(f"{label}_events_sent: {r['sent']} events")
            print(f"{label}_events_written: {r['written']} events")
            print(f"{label}_events_lost: {r['sent'] - r['written']} events")
            print(f"{label}_kernel_drops: {r['drops']} datagrams")
            if clients:
                print(f"{label}_metadata_posts: {r['requests']} requests "
                      f"({', '.join(f'{k}: {v}' for k, v in sorted(r['counts'].items(), key=str))})")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
