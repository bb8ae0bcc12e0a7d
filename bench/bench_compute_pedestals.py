"""Pedestals measured with `tarnstore.compute_pedestals` beside the same means taken with NumPy
from `Acquisition.arrays`.

Writes a falkenv3 acquisition (4 channels, 8 windows of 64 samples per channel and event) and
times, best of a few runs, events per second of:
- `compute_pedestals(acq)`: mean, count and RMS of every cell, read and summed in the core;
- `arrays()` then a NumPy mean per cell (channel, window label, sample position) with
  `np.bincount`, the natural way to the same table without it.
Both tables are checked to agree before timing. Prints `name: value unit` lines. Quote
figures taken under `taskset -c 0,1`.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import falkenv3_data  # noqa: E402
from benchlib import best_time  # noqa: E402
import tarnstore  # noqa: E402


def numpy_means(acq: tarnstore.Acquisition, windows: int, samples: int) -> np.ndarray:
    a = acq.arrays()
    row, channel, j = np.nonzero(~a["mask"])
    label = a["window_labels"][row, channel, j // samples]
    channels = a["samples"].shape[1]
    cell = (channel * windows + label) * samples + j % samples
    size = channels * windows * samples
    counts = np.bincount(cell, minlength=size)
    sums = np.bincount(cell, a["samples"][row, channel, j].astype(np.float64), minlength=size)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (sums / counts).reshape(channels, windows, samples).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="bench-ped-"))
    try:
        path = falkenv3_data.write_acquisition(root / "run", falkenv3_data.params(),
                                               falkenv3_data.make_events(args.events))
        acq = tarnstore.Acquisition(path)
        params = acq.params
        windows, samples = int(params["windows"]), int(params["samples"])
        started = time.perf_counter()
        measured = tarnstore.compute_pedestals(acq)  # the first call, as a user meets it
        first = time.perf_counter() - started
        np.testing.assert_allclose(measured["pedestals"], numpy_means(acq, windows, samples), rtol=1e-6)
        native = best_time(lambda: tarnstore.compute_pedestals(acq), args.repeat)
        numpy = best_time(lambda: numpy_means(acq, windows, samples), args.repeat)
        print(f"events: {args.events}")
        print(f"compute_pedestals_first_call: {args.events / first:.0f} events/s")
        print(f"compute_pedestals: {args.events / native:.0f} events/s")
        print(f"arrays + numpy mean: {args.events / numpy:.0f} events/s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
