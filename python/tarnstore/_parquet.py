"""Export of an acquisition's events to one Parquet file.

The rows are those of the CSV export (one per sample position of every window an event read),
as typed, nullable columns: ``acq_num`` (int32, always 0), ``evt_num`` (int64, the event's
position among the events written), then per channel ``windnum_ch{c}`` (uint16),
``data_ch{c}`` (float32), ``time_ch{c}`` (uint16) and, for models with timing,
``timing_ch{c}`` (uint32); a cell the CSV leaves empty is null. The last column,
``event_index`` (uint64), is the event's index in the acquisition, so rows can be joined
with ``Acquisition.arrays`` or traced back to the raw event. The channels are those with
values in any exported event, as in one CSV file, but for the whole acquisition.

The file's key-value metadata holds the acquisition's name (``tarnstore.acquisition``), its
model (``tarnstore.model``) and its params as JSON (``tarnstore.params``). pyarrow is needed
(``pip install '.[parquet]'``); it is imported only here.
"""

from __future__ import annotations

import datetime
import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any
from collections.abc import Callable, Sequence

from . import _tarnstore

# About a million rows (2,000 events of 8 windows of 64 samples) a row group: large enough
# for fast scans, small enough that many readers split one file between them.
ROW_GROUP_ROWS = 1 << 20

_MISSING_PYARROW = (
    "export_parquet needs pyarrow, which is not installed; install the optional dependency "
    "with: pip install '.[parquet]' (in a clone of this project) or pip install pyarrow"
)


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise ImportError(_MISSING_PYARROW, name="pyarrow") from error
    return pyarrow, pyarrow.parquet


def _json_default(value: Any) -> Any:
    if isinstance(value, (datetime.date, datetime.datetime, datetime.time)):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.hex()
    return str(value)


def _schema(pa, channels: Sequence[int], timing: bool, metadata: dict[bytes, bytes]):
    fields = [pa.field("acq_num", pa.int32(), nullable=False), pa.field("evt_num", pa.int64(), nullable=False)]
    for c in channels:
        fields += [
            pa.field(f"windnum_ch{c}", pa.uint16()),
            pa.field(f"data_ch{c}", pa.float32()),
            pa.field(f"time_ch{c}", pa.uint16()),
        ]
        if timing:
            fields.append(pa.field(f"timing_ch{c}", pa.uint32()))
    fields.append(pa.field("event_index", pa.uint64(), nullable=False))
    return pa.schema(fields, metadata=metadata)


def _table(pa, np, schema, batch: dict) -> Any:
    rows = len(batch["evt_num"])
    columns = []
    for field in schema:
        name = field.name
        if name == "acq_num":
            columns.append(pa.array(np.zeros(rows, dtype=np.int32)))
        elif name in ("evt_num", "event_index"):
            columns.append(pa.array(batch[name], type=field.type))
        else:
            values, valid = batch[name]
            mask = None if valid.all() else ~valid
            columns.append(pa.array(values, type=field.type, mask=mask))
    return pa.Table.from_arrays(columns, schema=schema)


def export_parquet(
    acq: _tarnstore.Acquisition,
    indices: Sequence[int],
    path: str | os.PathLike[str],
    pedestals_correction: bool = False,
    *,
    progress: Callable[[int, int], Any] | None = None,
    on_skip: Callable[[int, str], Any] | None = None,
    row_group_rows: int = ROW_GROUP_ROWS,
) -> str:
    """Export the events ``indices`` of ``acq`` to one Parquet file and return its path.

    ``path`` is the file, or an existing directory to write ``"{acq.name}.parquet"`` into.
    Events that cannot be read, parsed or pedestal-corrected are left out, as in
    ``export_csv``; ``on_skip(index, reason)`` is told of each. ``progress(done, total)`` is
    called about ten times a second. Each row group holds whole events, at least
    ``row_group_rows`` rows (but the last). On Ctrl+C the batch being read is finished and
    written, the file is closed valid, ``progress`` is told how many events were dealt with
    (each of them is in the file or was skipped) and KeyboardInterrupt is raised.
    """
    pa, pq = _pyarrow()
    import numpy as np

    target = os.fspath(path)
    if os.path.isdir(target):
        target = os.path.join(target, f"{acq.name}.parquet")
    params = acq.params
    metadata = {
        b"tarnstore.acquisition": acq.name.encode(),
        b"tarnstore.model": str(params.get("model", "")).encode() if isinstance(params, dict) else b"",
        b"tarnstore.params": json.dumps(params, default=_json_default).encode(),
    }
    batches = _tarnstore._RowBatches(acq, list(indices), bool(pedestals_correction), progress, on_skip)
    schema = _schema(pa, batches.channels, batches.timing, metadata)
    stop = threading.Event()
    with pq.ParquetWriter(target, schema) as writer:

        def write(batch) -> None:
            rows = len(batch["evt_num"])
            if rows:
                # One row group a batch: whole events, at least row_group_rows rows.
                writer.write_table(_table(pa, np, schema, batch), row_group_size=rows)

        def write_all() -> None:
            # The next batch is read (without the interpreter lock) while the last one is
            # written. Every batch read is written, so the file holds exactly what the
            # progress reported: once told to stop, the batch being read is the last one.
            with ThreadPoolExecutor(max_workers=1) as reader:
                pending = reader.submit(batches.next_batch, row_group_rows)
                while (batch := pending.result()) is not None:
                    if stop.is_set():
                        write(batch)
                        break
                    pending = reader.submit(batches.next_batch, row_group_rows)
                    write(batch)

        try:
            # Batches are built and written on a thread of their own: Ctrl+C reaches only this
            # one, which waits, so it never lands half way through a batch.
            with ThreadPoolExecutor(max_workers=1) as worker:
                job = worker.submit(write_all)
                interrupted: KeyboardInterrupt | None = None
                while True:
                    try:
                        job.result()
                        break
                    except KeyboardInterrupt as error:
                        interrupted = interrupted or error
                        stop.set()
            if interrupted is not None:
                raise interrupted
        finally:
            # Delivers the last progress and skips, then raises a pending callback error; the
            # writer still closes the file with what it has.
            batches.finish()
    return target
