"""Parsed events per second and MB/s of every board model through tarnstore iteration.

Writes one acquisition per model with events of about 4 KB (bench/model_data.py) and times
`for ev in acq`, best of several passes. Prints one table and `name: value unit` lines; the
baseline is falkenv3, and the goal is that no model falls below half of its MB/s.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import falkenv3_data  # noqa: E402
import model_data  # noqa: E402
import tarnstore  # noqa: E402


def best_seconds(acq, count: int, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        seen = sum(1 for _ in acq)
        elapsed = time.perf_counter() - started
        if seen != count:
            raise SystemExit(f"expected {count} events, iterated {seen}")
        best = min(best, elapsed)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", nargs="*", default=list(model_data.MODELS))
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    rows = []
    try:
        for model in args.models:
            events = model_data.make_events(model, args.events)
            path = falkenv3_data.write_acquisition(work / model, model_data.params(model), events)
            acq = tarnstore.Acquisition(str(path))
            first = acq[0]
            if not any(first["data"]):
                raise SystemExit(f"{model}: the first event parsed to no data")
            seconds = best_seconds(acq, args.events, args.repeats)
            size = sum(len(e) for e in events)
            rows.append((model, len(events[0]), args.events / seconds, size / seconds / 1e6))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    baseline = next((mb for model, _, _, mb in rows if model == "falkenv3"), None)
    print(f"{'model':<18}{'event bytes':>12}{'events/s':>12}{'MB/s':>9}{'of falkenv3':>13}")
    for model, size, rate, mb in rows:
        share = f"{mb / baseline:.2f}" if baseline else "-"
        print(f"{model:<18}{size:>12}{rate:>12.0f}{mb:>9.1f}{share:>13}")
    for model, _, rate, mb in rows:
        print(f"parse_{model}_events: {rate:.0f} events/s")
        print(f"parse_{model}_throughput: {mb:.1f} MB/s")
    if baseline:
        slowest = min(rows, key=lambda r: r[3])
        print(f"parse_slowest_share_of_falkenv3: {slowest[3] / baseline:.2f} x ({slowest[0]})")


if __name__ == "__main__":
    main()
