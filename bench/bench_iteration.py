"""Parsed-event iteration through tarnstore against a NumPy-based Python reader.

Writes a falkenv3 acquisition (4 channels, 8 windows of 64 samples per channel and event) and
times `for ev in acq` beside the baseline reader in bench/numpy_reader.py, which builds the
same dictionaries. Prints `name: value unit` lines; the goal is a ratio of at least 3.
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
import numpy_reader  # noqa: E402
import tarnstore  # noqa: E402


def best_rate(iterate, count: int, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        seen = iterate()
        elapsed = time.perf_counter() - started
        if seen != count:
            raise SystemExit(f"expected {count} events, iterated {seen}")
        best = min(best, elapsed)
    return count / best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        events = falkenv3_data.make_events(args.events)
        path = falkenv3_data.write_acquisition(work / "iter", falkenv3_data.params(), events)
        acq = tarnstore.Acquisition(str(path))
        baseline = numpy_reader.NumpyAcquisition(path)
        for i in (0, args.events // 2, args.events - 1):
            if acq[i] != baseline[i]:
                raise SystemExit(f"event {i} differs between tarnstore and the baseline")

        def native() -> int:
            return sum(1 for _ in acq)

        def numpy_based() -> int:
            return sum(1 for _ in baseline)

        ours = best_rate(native, args.events, args.repeats)
        theirs = best_rate(numpy_based, args.events, args.repeats)
        print(f"iteration_events: {args.events} events")
        print(f"iteration_tarnstore: {ours:.0f} events/s")
        print(f"iteration_numpy_baseline: {theirs:.0f} events/s")
        print(f"iteration_speedup: {ours / theirs:.2f} x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
