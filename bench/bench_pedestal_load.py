"""Native pedestal loading against Python's own gzip.decompress + pickle.loads.

A pedestal set of 4 channels x 512 windows x 64 samples is stored in the acquisition's
"pedestals_calibration" file, once as nested lists and once as a NumPy array. tarnstore loads
pedestals only inside `export_csv(..., pedestals_correction=True)`, so the native loading time
is measured as the difference between exporting one event with and without correction
(medians over many runs). The baseline decodes the same file with gzip and pickle. Prints
`name: value unit` lines; the goal is that the native reader is not slower.
"""

from __future__ import annotations

import argparse
import gzip
import pickle
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import falkenv3_data  # noqa: E402
import numpy  # noqa: E402
import tarnstore  # noqa: E402

CHANNELS, WINDOWS, SAMPLES = 4, 512, 64


def median_time(work, runs: int) -> float:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=60)
    args = parser.parse_args()

    rng = numpy.random.default_rng(3)
    table = rng.normal(500.0, 20.0, size=(CHANNELS, WINDOWS, SAMPLES)).astype(numpy.float32)
    forms = {
        "nested_lists": {"data": table.astype(numpy.float64).tolist()},
        "numpy": {"data": table},
    }

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        meta = falkenv3_data.params(channels=CHANNELS, windows=WINDOWS, samples=SAMPLES)
        events = falkenv3_data.make_events(1, channels=CHANNELS, windows=8, samples=SAMPLES)
        path = falkenv3_data.write_acquisition(work / "ped", meta, events)
        acq = tarnstore.Acquisition(str(path))
        out = work / "out"
        out.mkdir()

        for name, value in forms.items():
            blob = gzip.compress(pickle.dumps(value, protocol=4))
            (path / "pedestals_calibration").write_bytes(blob)
            python = median_time(lambda: pickle.loads(gzip.decompress(blob)), args.runs)
            corrected = median_time(lambda: tarnstore.export_csv(acq, [0], out, True), args.runs)
            plain = median_time(lambda: tarnstore.export_csv(acq, [0], out, False), args.runs)
            native = max(corrected - plain, 0.0)
            print(f"pedestal_{name}_file: {len(blob) / 1e3:.0f} kB")
            print(f"pedestal_{name}_native: {native * 1e3:.3f} ms")
            print(f"pedestal_{name}_python_baseline: {python * 1e3:.3f} ms")
            print(f"pedestal_{name}_speedup: {python / native if native else float('inf'):.2f} x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
