"""tarnstore for analysis: NumPy arrays, events with a skip report, closing, Parquet."""

from __future__ import annotations

import csv
import gc
import gzip
import os
import pickle
import random
import sys
from pathlib import Path

import numpy as np
import pytest

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, write_acquisition

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import model_data  # noqa: E402  (the encoders of every board model, shared with the benchmarks)

MODELS = sorted(model_data.MODELS)


def damaged(rng: random.Random, event: bytes) -> bytes:
    """A cut, extended or garbled copy of `event` (which may still parse)."""
    kind = rng.randrange(3)
    if kind == 0:
        return event[: rng.randrange(len(event))]
    if kind == 1:
        return event + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))


def random_acquisition(root: Path, model: str, seed: int, count: int = 40) -> tarnstore.Acquisition:
    rng = random.Random(seed)
    events = model_data.make_events(model, count, pool=count, seed=seed)
    for i in rng.sample(range(count), count // 6):
        events[i] = damaged(rng, events[i])
    cut = rng.randrange(1, count)
    return tarnstore.Acquisition(write_acquisition(root / model, model_data.params(model), [events[:cut], events[cut:]]))


def dict_api(acq, indices):
    """(kept [(index, event)], skipped [(index, message)]) as indexing one event at a time gives."""
    kept, skipped = [], []
    for i in indices:
        try:
            kept.append((i, acq[i]))
        except (tarnstore.ParsingError, IndexError, OSError) as error:
            skipped.append((i, str(error)))
    return kept, skipped


def assert_row_is_event(arrays, row, event):
    samples, mask = arrays["samples"][row], arrays["mask"][row]
    # The channel axis ends with the last slot that holds anything; the event's slots past it
    # are empty.
    for key in ("data", "window_labels", "time", "timing"):
        assert not any((event[key] or [])[samples.shape[0]:]), key
    for c in range(samples.shape[0]):
        data = event["data"][c] if c < len(event["data"]) else []
        n = len(data)
        assert np.array_equal(samples[c, :n], np.asarray(data, dtype=np.float32))
        assert not mask[c, :n].any() and mask[c, n:].all() and np.isnan(samples[c, n:]).all()
        for key, fill_key in (("time", "time"), ("window_labels", "window_labels")):
            values = event[key][c] if c < len(event[key]) else []
            got = arrays[fill_key][row, c]
            assert got[: len(values)].tolist() == values and (got[len(values):] == -1).all()
        if arrays["timing"] is not None:
            timing = event["timing"][c] if c < len(event["timing"]) else []
            got = arrays["timing"][row, c]
            assert got[: len(timing)].tolist() == timing and (got[len(timing):] == -1).all()


@pytest.mark.parametrize("model", MODELS)
def test_arrays_and_events_agree_with_the_dict_api(tmp_path, model):
    for seed in range(3):
        acq = random_acquisition(tmp_path / str(seed), model, seed=1000 * seed + len(model))
        kept, skipped = dict_api(acq, range(len(acq)))
        arrays = acq.arrays()
        assert arrays["index"].tolist() == [i for i, _ in kept]
        assert list(zip(arrays["skipped"].tolist(), arrays["skip_reasons"])) == skipped
        assert (arrays["timing"] is not None) == (model == "gralionv1_evalr2")
        for row, (_, event) in enumerate(kept):
            assert_row_is_event(arrays, row, event)

        stream = acq.events(skip_errors=True)
        assert [(i, e) for i, e in stream] == kept
        assert stream.skipped == skipped

        # A range is resolved like a slice and reports only its own events.
        part = acq.arrays(5, -5)
        part_kept, part_skipped = dict_api(acq, range(5, len(acq) - 5))
        assert part["index"].tolist() == [i for i, _ in part_kept]
        assert part["skipped"].tolist() == [i for i, _ in part_skipped]
        for row, (_, event) in enumerate(part_kept):
            assert_row_is_event(part, row, event)


def test_channels_named_but_empty_do_not_size_the_readers(tmp_path):
    # Params may name 65536 channels for an event holding two: the arrays follow the data.
    params = falkenv3_params(channels=65536, windows=8, samples=2)
    event = falkenv3_event([(c, w, [c, w]) for w in (3, 4) for c in range(2)])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "wide", params, [[event] * 3]))
    arrays = acq.arrays()
    assert arrays["samples"].shape == (3, 2, 4)
    assert arrays["window_labels"].shape == (3, 2, 2)
    assert arrays["samples"][0].tolist() == [[0, 3, 0, 4], [1, 3, 1, 4]]
    # The dict API keeps one list per channel the params name.
    kept = list(acq.events(skip_errors=True))
    assert len(kept) == 3 and len(kept[0][1]["data"]) == 65536
    assert kept[0][1]["data"][:3] == [[0, 3, 0, 4], [1, 3, 1, 4], []]
    # The collector, paused while such an event is built, is left as the caller had it.
    assert gc.isenabled()
    gc.disable()
    try:
        assert acq[0] == kept[0][1] and not gc.isenabled()
    finally:
        gc.enable()


def test_a_cut_first_event_stops_iteration_but_not_the_skip_aware_reads(tmp_path):
    params = falkenv3_params(channels=2, windows=8, samples=2)
    events = [falkenv3_event([(c, w, [i, i + 1]) for w in (3, 4) for c in range(2)]) for i in range(30)]
    events[0] = events[0][5:]  # joined mid-event
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [events]))
    assert len(acq) == 30 and list(acq) == []

    stream = acq.events(skip_errors=True)
    assert [i for i, _ in stream] == list(range(1, 30))
    assert stream.skipped == [(0, "Failed to parse event: unexpected length of data")]
    with pytest.raises(tarnstore.ParsingError, match="unexpected length"):
        next(acq.events())
    assert [i for i, _ in acq.events(28)] == [28, 29]

    assert acq.arrays()["index"].tolist() == list(range(1, 30))
    reported = []
    tarnstore.export_csv(acq, [0, 1, 99], tmp_path, False, on_skip=lambda i, why: reported.append((i, why)))
    assert reported == [(0, "Failed to parse event: unexpected length of data"), (99, "Index out of bounds")]


# -- pedestals -------------------------------------------------------------------------------

CHANNELS, WINDOWS, SAMPLES = 2, 8, 4
PED_PARAMS = falkenv3_params(channels=CHANNELS, windows=WINDOWS, samples=SAMPLES)


def ped_event(value: int, labels=(6, 7, 0)) -> bytes:
    return falkenv3_event(
        [(c, label, [value + 100 * c + SAMPLES * m + s for s in range(SAMPLES)])
         for m, label in enumerate(labels) for c in range(CHANNELS)]
    )


def write_pedestals(path: Path, windows: int = WINDOWS) -> None:
    table = [[[0.25 * (c + 1) + 8 * w + s / 2 for s in range(SAMPLES)] for w in range(windows)] for c in range(CHANNELS)]
    (path / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": table})))


def csv_rows(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_pedestal_corrected_arrays_equal_the_corrected_csv(tmp_path):
    events = [ped_event(10 * i) for i in range(6)]
    events[2] = ped_event(20, labels=(6, 7, 9))  # window 9 has no pedestals: left out by both
    root = write_acquisition(tmp_path / "run", PED_PARAMS, [events])
    write_pedestals(root)
    acq = tarnstore.Acquisition(root)
    assert acq.has_pedestals

    arrays = acq.arrays(pedestals_correction=True)
    assert arrays["index"].tolist() == [0, 1, 3, 4, 5]
    assert arrays["skip_reasons"] == ["Pedestal correction failed: pedestals do not match the event"]
    tarnstore.export_csv(acq, range(len(acq)), tmp_path, True)
    rows = csv_rows(tmp_path / "run (chunk 0).csv")
    for row, _ in enumerate(arrays["index"]):
        for c in range(CHANNELS):
            column = [np.float32(r[f"data_ch{c}"]) for r in rows if r["evt_num"] == str(row)]
            assert np.array_equal(arrays["samples"][row, c], np.asarray(column, dtype=np.float32))
    # Uncorrected by default, and uncorrected (not an error) without stored pedestals.
    assert arrays["samples"][0, 0, 0] == acq.arrays(0, 1)["samples"][0, 0, 0] - np.float32(0.25 + 8 * 6)
    (root / "pedestals_calibration").unlink()
    assert not acq.has_pedestals
    assert np.array_equal(acq.arrays(pedestals_correction=True)["samples"], acq.arrays()["samples"])


# -- closing -----------------------------------------------------------------------------------

def open_chunk_files(root: Path) -> list[str]:
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(root)):
            names.append(target)
    return names


def test_close_releases_the_chunk_files_at_once_and_ends_reading(tmp_path):
    root = write_acquisition(tmp_path / "run", PED_PARAMS, [[ped_event(0)], [ped_event(1)], [ped_event(2)]])
    with tarnstore.Acquisition(root) as acq:
        iterator = iter(acq)
        assert next(iterator)["data"]
        acq[2]
        assert open_chunk_files(root)
    assert acq.closed and open_chunk_files(root) == []
    for call in (len, lambda a: a[0], lambda a: a.raw_event(0), lambda a: a.arrays(), lambda a: a.events(),
                 iter, lambda a: a.pedestals_calibration, lambda a: a.chunk_count,
                 lambda a: tarnstore.export_csv(a, [0], tmp_path, False)):
        with pytest.raises(ValueError, match="closed acquisition"):
            call(acq)
    assert list(iterator) == []  # iterators over it stop
    assert acq.params["model"] == "falkenv3" and acq.name == "run"  # what was read at opening stays
    acq.close()  # twice is fine
    with pytest.raises(ValueError, match="closed acquisition"):
        with acq:
            pass


def test_path_errors_carry_the_path(tmp_path):
    missing = tmp_path / "run7x"
    with pytest.raises(FileNotFoundError, match="Invalid path") as caught:
        tarnstore.Acquisition(missing)
    assert caught.value.filename == str(missing) and str(missing) in str(caught.value)

    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PED_PARAMS, [[ped_event(0)]]))
    with pytest.raises(tarnstore.ExportError, match="Could not export: invalid path") as caught:
        tarnstore.export_csv(acq, [0], tmp_path / "no" / "dir", False)
    assert caught.value.filename == str(tmp_path / "no" / "dir")


def test_progress_reaches_the_total_and_a_failing_callback_stops_the_export(tmp_path):
    events = [ped_event(i % 50) for i in range(3000)]
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PED_PARAMS, [events]))
    calls = []
    tarnstore.export_csv(acq, range(3000), tmp_path, False, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (3000, 3000)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    out = tmp_path / "stopped"
    out.mkdir()
    with pytest.raises(Stop):
        tarnstore.export_csv(acq, range(3000), out, False, progress=stop)
    # Whatever was read before the stop is in complete files.
    for name in os.listdir(out):
        rows = csv_rows(out / name)
        assert len(rows) % (3 * SAMPLES) == 0


# -- Parquet -----------------------------------------------------------------------------------

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def assert_parquet_equals_csv(parquet_path: Path, csv_path: Path, first_evt: int = 0):
    table = pq.read_table(parquet_path)
    rows = csv_rows(csv_path)
    header = list(rows[0].keys()) if rows else []
    assert table.column_names == header + ["event_index"]
    columns = table.to_pydict()
    offset = columns["evt_num"][0] if columns["evt_num"] else 0
    assert len(columns["acq_num"]) == len(rows)
    for name in header:
        for got, text in zip(columns[name], (r[name] for r in rows)):
            if name == "evt_num":
                assert got - offset == int(text) - first_evt
            elif text == "":
                assert got is None
            else:
                assert np.float32(got) == np.float32(float(text)), name


@pytest.mark.parametrize("model", MODELS)
def test_parquet_reads_back_as_the_csv_export(tmp_path, model):
    acq = random_acquisition(tmp_path, model, seed=7)
    indices = list(range(len(acq))) + [len(acq) + 3]
    skipped = []
    path = tarnstore.export_parquet(acq, indices, tmp_path, on_skip=lambda i, why: skipped.append(i))
    assert path == str(tmp_path / f"{model}.parquet")
    tarnstore.export_csv(acq, indices, tmp_path, False)
    assert_parquet_equals_csv(Path(path), tmp_path / f"{model} (chunk 0).csv")
    _, expected_skips = dict_api(acq, indices)
    assert skipped == [i for i, _ in expected_skips]
    kept = sorted(set(indices) - set(skipped))
    assert sorted(set(pq.read_table(path, columns=["event_index"])["event_index"].to_pylist())) == kept

    metadata = pq.read_schema(path).metadata
    assert metadata[b"tarnstore.model"] == model.encode()
    assert metadata[b"tarnstore.acquisition"] == model.encode()
    import json

    assert json.loads(metadata[b"tarnstore.params"])["model"] == model


def test_parquet_nulls_row_groups_and_pedestals(tmp_path):
    # Channel 1 reads only in some events: its cells are null in the others' rows, as the CSV
    # leaves them empty; pedestal correction follows the CSV export's rules.
    events = [ped_event(10 * i) if i % 3 else falkenv3_event([(0, w, [i] * SAMPLES) for w in (6, 7, 0)])
              for i in range(30)]
    root = write_acquisition(tmp_path / "run", PED_PARAMS, [events])
    write_pedestals(root)
    acq = tarnstore.Acquisition(root)
    path = tarnstore.export_parquet(acq, range(30), tmp_path / "run.parquet", True, row_group_rows=100)
    tarnstore.export_csv(acq, range(30), tmp_path, True)
    assert_parquet_equals_csv(Path(path), tmp_path / "run (chunk 0).csv")
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups > 1 and all(meta.row_group(g).num_rows >= 100 for g in range(meta.num_row_groups - 1))
    assert pq.read_table(path)["data_ch1"].null_count == 10 * 3 * SAMPLES


def test_many_acquisitions_in_one_query(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    counts = {}
    for n, name in enumerate(("a", "b", "c")):
        events = [ped_event(i) for i in range(n + 2)]
        acq = tarnstore.Acquisition(write_acquisition(tmp_path / name, PED_PARAMS, [events]))
        tarnstore.export_parquet(acq, range(len(acq)), tmp_path)
        counts[name] = len(events)
    query = f"""SELECT regexp_extract(filename, '([a-z]+)\\.parquet$', 1) AS acq, count(DISTINCT event_index) AS n,
                       avg(data_ch1) AS mean FROM read_parquet('{tmp_path}/*.parquet', filename=true)
                GROUP BY acq ORDER BY acq"""
    got = duckdb.sql(query).fetchall()
    assert [(a, n) for a, n, _ in got] == sorted(counts.items())


def test_parquet_without_pyarrow_names_the_extra(tmp_path, monkeypatch):
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PED_PARAMS, [[ped_event(0)]]))
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    with pytest.raises(ImportError, match=r"pip install '\.\[parquet\]'"):
        tarnstore.export_parquet(acq, [0], tmp_path)
