"""Cost of many chunks: the same events in 100 small chunks and in one chunk.

Times raw fetches of every event (`raw_event`) and parsed iteration (`for ev in acq`) over
both acquisitions. Prints `name: value unit` lines; the goal is a ratio of at most 1.5.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import falkenv3_data  # noqa: E402
from benchlib import best_time  # noqa: E402
import tarnstore  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--chunks", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        events = falkenv3_data.make_events(args.events)
        meta = falkenv3_data.params()
        one = tarnstore.Acquisition(str(falkenv3_data.write_acquisition(work / "one", meta, events, chunks=1)))
        many = tarnstore.Acquisition(str(falkenv3_data.write_acquisition(work / "many", meta, events, chunks=args.chunks)))
        assert (one.chunk_count, many.chunk_count) == (1, args.chunks)
        assert len(one) == len(many) == args.events

        def fetch_all(acq):
            return lambda: [acq.raw_event(i) for i in range(args.events)]

        def iterate(acq):
            return lambda: sum(1 for _ in acq)

        # The last event alone, from a fresh handle: nothing remembered about earlier chunks.
        def last_fresh(path):
            return lambda: [tarnstore.Acquisition(path).raw_event(args.events - 1) for _ in range(200)]

        rows = [
            ("raw_fetch", fetch_all(one), fetch_all(many), args.events),
            ("parsed_iteration", iterate(one), iterate(many), args.events),
            ("last_event_fresh_handle", last_fresh(one.path), last_fresh(many.path), 200),
        ]
        print(f"chunk_fetch_events: {args.events} events")
        print(f"chunk_fetch_chunks: {args.chunks} chunks")
        for name, single, split, count in rows:
            t_one = best_time(single, args.repeats)
            t_many = best_time(split, args.repeats)
            print(f"{name}_one_chunk: {count / t_one:.0f} events/s")
            print(f"{name}_{args.chunks}_chunks: {count / t_many:.0f} events/s")
            print(f"{name}_ratio: {t_many / t_one:.2f} x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
