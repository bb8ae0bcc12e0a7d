"""Parquet export beside the CSV export and beside pandas writing the same frame.

Writes a falkenv3 acquisition (4 channels, 8 windows of 64 samples per channel and event) and
times, best of a few runs:
- `tarnstore.export_parquet` of every event (fetch, parse, rows, Parquet with pyarrow);
- `tarnstore.export_csv` of the same events (the baseline);
- `DataFrame.to_parquet` of the very rows the export wrote, already in memory (pandas with
  pyarrow): the cost of the Parquet writing alone, without reading or parsing anything.
Every rate is in MB/s of stored event bytes, so the three compare directly. Prints
`name: value unit` lines.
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
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    import pandas as pd  # noqa: F401  (to_pandas below needs it: fail before the work)
    import pyarrow.parquet as pq

    work = Path(tempfile.mkdtemp(prefix="tarn-bench-"))
    try:
        events = falkenv3_data.make_events(args.events)
        stored = sum(len(e) for e in events)
        path = falkenv3_data.write_acquisition(work / "run", falkenv3_data.params(), events, chunks=2)
        acq = tarnstore.Acquisition(str(path))
        indices = range(args.events)
        (work / "csv").mkdir()
        parquet_file = work / "run.parquet"

        t_parquet = best_time(lambda: tarnstore.export_parquet(acq, indices, parquet_file), args.repeats)
        t_csv = best_time(lambda: tarnstore.export_csv(acq, indices, work / "csv", False), args.repeats)
        frame = pq.read_table(parquet_file).to_pandas()
        rows = len(frame)
        if rows != args.events * 8 * 64:
            raise SystemExit(f"expected {args.events * 512} rows, the Parquet file has {rows}")
        t_pandas = best_time(lambda: frame.to_parquet(work / "pandas.parquet", index=False), args.repeats)

        mb = stored / 1e6
        print(f"parquet_events: {args.events} events, {mb:.1f} MB stored, {rows} rows")
        print(f"parquet_export: {mb / t_parquet:.1f} MB/s")
        print(f"csv_export_baseline: {mb / t_csv:.1f} MB/s")
        print(f"pandas_to_parquet_same_frame: {mb / t_pandas:.1f} MB/s")
        print(f"parquet_over_csv: {t_csv / t_parquet:.2f} x")
        print(f"parquet_file_size: {parquet_file.stat().st_size / 1e6:.1f} MB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
