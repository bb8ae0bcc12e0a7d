"""CSV export throughput: tarnstore.export_csv against pandas DataFrame.to_csv.

Exports falkenv3 events (4 channels, 8 windows of 64 samples) with tarnstore, reads the files
back into pandas DataFrames (the identical table) and times `to_csv` of those frames. Prints
`name: value unit` lines with MB/s of CSV text written; the goal is a ratio of at least 5.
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
import pandas  # noqa: E402
import tarnstore  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        events = falkenv3_data.make_events(args.events)
        acq = tarnstore.Acquisition(str(falkenv3_data.write_acquisition(work / "csv", falkenv3_data.params(), events)))
        ours_dir, pandas_dir = work / "ours", work / "pandas"
        ours_dir.mkdir()
        pandas_dir.mkdir()
        indices = list(range(args.events))

        t_ours = best_time(lambda: tarnstore.export_csv(acq, indices, ours_dir, False), args.repeats)
        files = sorted(ours_dir.glob("*.csv"))
        ours_bytes = sum(f.stat().st_size for f in files)

        frames = [(pandas_dir / f.name, pandas.read_csv(f)) for f in files]

        def pandas_export():
            for target, frame in frames:
                frame.to_csv(target, index=False)

        t_pandas = best_time(pandas_export, args.repeats)
        pandas_bytes = sum(target.stat().st_size for target, _ in frames)

        print(f"export_csv_events: {args.events} events")
        print(f"export_csv_rows: {sum(len(frame) for _, frame in frames)} rows")
        print(f"export_csv_tarnstore: {ours_bytes / t_ours / 1e6:.1f} MB/s")
        print(f"export_csv_pandas_baseline: {pandas_bytes / t_pandas / 1e6:.1f} MB/s")
        print(f"export_csv_tarnstore_time: {t_ours:.3f} s")
        print(f"export_csv_pandas_time: {t_pandas:.3f} s")
        print(f"export_csv_speedup: {(ours_bytes / t_ours) / (pandas_bytes / t_pandas):.2f} x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
