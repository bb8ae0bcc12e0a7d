"""Reading an acquisition whose params name far more channels than its events hold.

Writes --events (default 560) falkenv3 events with one window on channel 0 under params that
name --channels (default 65,536) channels, as any client could create before the channel cap,
and times `for index, event in acq.events()` (each event has one list per named channel slot,
as the event shape requires) and `acq.arrays()` (sized by the channels that hold data).
Baseline before the collector was paused while an event is converted: 20.2 s for events().

Usage: python bench/bench_wide_params.py [--events 560] [--channels 65536]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from acq_files import falkenv3_event, falkenv3_params, write_acquisition  # noqa: E402

import tarnstore  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=560)
    parser.add_argument("--channels", type=int, default=65536)
    args = parser.parse_args()
    event = falkenv3_event([(0, 0, [1] * 64)])
    with tempfile.TemporaryDirectory() as root:
        path = write_acquisition(Path(root) / "wide", falkenv3_params(channels=args.channels, windows=1),
                                 [[event] * args.events])
        acq = tarnstore.Acquisition(path)
        started = time.perf_counter()
        seen = sum(1 for _ in acq.events())
        took = time.perf_counter() - started
        started = time.perf_counter()
        arrays = acq.arrays()
        arrays_took = time.perf_counter() - started
    if seen != args.events:
        raise SystemExit(f"expected {args.events} events, read {seen}")
    print(f"wide_params_channels: {args.channels} channels")
    print(f"wide_params_events: {seen} events")
    print(f"wide_params_events_time: {took:.2f} s")
    print(f"wide_params_events_per_event: {1000 * took / seen:.2f} ms")
    print(f"wide_params_arrays_time: {arrays_took:.3f} s (channel axis {arrays['samples'].shape[1]})")


if __name__ == "__main__":
    main()
