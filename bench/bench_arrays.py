"""Events as NumPy arrays (`Acquisition.arrays`) beside the dict iteration and a NumPy reader.

Writes a falkenv3 acquisition (4 channels, 8 windows of 64 samples per channel and event) and
times, best of a few runs:
- `acq.arrays()`: the whole acquisition into (events, channels, positions) arrays;
- `for ev in acq`: the dict iteration (the baseline of this figure; goal at least 4x);
- the NumPy reader of bench/numpy_reader.py decoding every event with vectorised NumPy
  operations straight into a preallocated samples array (no dicts), the natural pure-Python
  way to the same arrays.
The arrays are checked against the dicts before timing. Prints `name: value unit` lines.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import falkenv3_data  # noqa: E402
from benchlib import best_time  # noqa: E402
import numpy_reader  # noqa: E402
import tarnstore  # noqa: E402


def numpy_arrays(reader: numpy_reader.NumpyAcquisition) -> np.ndarray:
    """Samples of every event as (events, channels, positions) with NumPy alone."""
    n, channels = len(reader), reader.channels
    record = reader.samples + reader.n_window_headers
    out: np.ndarray | None = None
    for i in range(n):
        words = np.frombuffer(reader.raw(i), dtype=">u2")
        count = (len(words) - (reader.n_footers - 1) - reader.n_event_headers) // record
        records = words[reader.n_event_headers : reader.n_event_headers + count * record].reshape(count, record)
        channel_of = (records[:, 0] & reader.chanmask) >> reader.chan_shift
        values = ((records[:, 1:] & reader.databitmask) >> reader.n_last_bits).astype(np.float32)
        active = np.unique(channel_of[: min(channels, count)])
        if out is None:
            out = np.full((n, channels, (count // len(active)) * reader.samples), np.nan, dtype=np.float32)
        for k, c in enumerate(active.tolist()):
            own = values[k :: len(active)].ravel()
            out[i, c, : len(own)] = own
    assert out is not None, "no events"
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=50000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        events = falkenv3_data.make_events(args.events)
        path = falkenv3_data.write_acquisition(work / "arrays", falkenv3_data.params(), events, chunks=2)
        acq = tarnstore.Acquisition(str(path))
        reader = numpy_reader.NumpyAcquisition(path)

        arrays = acq.arrays()
        if arrays["index"].tolist() != list(range(args.events)) or len(arrays["skipped"]):
            raise SystemExit("arrays left events out")
        for i in (0, args.events // 2, args.events - 1):
            event = acq[i]
            for c, data in enumerate(event["data"]):
                if not np.array_equal(arrays["samples"][i, c, : len(data)], np.asarray(data, dtype=np.float32)):
                    raise SystemExit(f"event {i} channel {c} differs between arrays and the dicts")
        if not np.array_equal(numpy_arrays(reader)[:100], arrays["samples"][:100], equal_nan=True):
            raise SystemExit("the NumPy reader's arrays differ")
        sample_bytes = arrays["samples"].nbytes
        del arrays

        t_arrays = best_time(acq.arrays, args.repeats)
        t_dicts = best_time(lambda: sum(1 for _ in acq), args.repeats)
        t_numpy = best_time(lambda: numpy_arrays(reader), 1)

        n = args.events
        print(f"arrays_events: {n} events (falkenv3, 4 channels x 8 windows x 64 samples)")
        print(f"arrays_tarnstore: {n / t_arrays:.0f} events/s")
        print(f"arrays_tarnstore_samples: {sample_bytes / t_arrays / 1e6:.1f} MB/s")
        print(f"dict_iteration_baseline: {n / t_dicts:.0f} events/s")
        print(f"numpy_reader_arrays: {n / t_numpy:.0f} events/s")
        print(f"arrays_speedup_over_dicts: {t_dicts / t_arrays:.2f} x")
        print(f"arrays_speedup_over_numpy_reader: {t_numpy / t_arrays:.2f} x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
