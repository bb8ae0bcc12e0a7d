"""tarnstore.export_csv: files, rows, failures and the interpreter lock."""

from __future__ import annotations

import csv
import threading
import time

import pytest
import yaml

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, write_acquisition

PARAMS = falkenv3_params(channels=2, windows=8, samples=2)


def two_channel_event(value: int) -> bytes:
    # Windows 7 then 0 (wrapping on the ring of 8); channel 1 reads value + 100.
    return falkenv3_event(
        [(0, 7, [value, value + 1]), (1, 7, [value + 100, value + 101]), (0, 0, [value + 2, value + 3]),
         (1, 0, [value + 102, value + 103])]
    )


def event_rows(evt_num: int, value: int) -> list[list[str]]:
    rows = []
    for j in range(4):
        label = "7" if j < 2 else "0"
        rows.append(["0", str(evt_num), label, str(value + j), str(j), label, str(value + 100 + j), str(j)])
    return rows


HEADER = ["acq_num", "evt_num", "windnum_ch0", "data_ch0", "time_ch0", "windnum_ch1", "data_ch1", "time_ch1"]


@pytest.fixture
def acq(tmp_path):
    events = [two_channel_event(10 * i) for i in range(5)]
    return tarnstore.Acquisition(write_acquisition(tmp_path / "run7", PARAMS, [events[:2], events[2:]]))


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def test_export_writes_the_chosen_events(acq, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    assert tarnstore.export_csv(acq, [0, 9, 1, 4], str(out), False) is None
    assert sorted(p.name for p in out.iterdir()) == ["run7 (chunk 0).csv"]
    text = (out / "run7 (chunk 0).csv").read_bytes()
    assert b"\r" not in text and text.endswith(b"\n")
    # Index 9 does not exist and is skipped; evt_num stays consecutive.
    assert read_rows(out / "run7 (chunk 0).csv") == [HEADER] + event_rows(0, 0) + event_rows(1, 10) + event_rows(2, 40)


def test_export_groups_of_a_thousand(acq, tmp_path):
    indices = [i % 5 for i in range(2500)]
    tarnstore.export_csv(acq, indices, tmp_path, False)
    files = sorted(p.name for p in tmp_path.glob("*.csv"))
    assert files == [f"run7 (chunk {k}).csv" for k in range(3)]
    last = read_rows(tmp_path / "run7 (chunk 2).csv")
    assert len(last) == 1 + 500 * 4
    assert last[-1][1] == "499"


def test_export_replaces_an_existing_longer_file(acq, tmp_path):
    stale = tmp_path / "run7 (chunk 0).csv"
    stale.write_text("x" * 100000)
    tarnstore.export_csv(acq, [0], tmp_path, False)
    assert read_rows(stale) == [HEADER] + event_rows(0, 0)


def test_nothing_to_export_creates_no_file(acq, tmp_path):
    tarnstore.export_csv(acq, [], tmp_path, True)
    assert list(tmp_path.glob("*.csv")) == []


def test_argument_conversion(acq, tmp_path):
    tarnstore.export_csv(acq, range(2), tmp_path, pedestals_correction=False)
    assert (tmp_path / "run7 (chunk 0).csv").exists()
    with pytest.raises(TypeError):
        tarnstore.export_csv(acq, [-1], tmp_path, False)
    with pytest.raises(TypeError):
        tarnstore.export_csv("run7", [0], tmp_path, False)


def export_error(acq, indices, out_dir):
    with pytest.raises(Exception) as raised:
        tarnstore.export_csv(acq, indices, out_dir, False)
    cls = type(raised.value)
    return f"{cls.__module__}.{cls.__qualname__}", str(raised.value)


def test_export_failures(acq, tmp_path):
    assert export_error(acq, [0], tmp_path / "missing") == ("acquisition.ExportError", "Could not export: invalid path")

    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "run7 (chunk 0).csv").mkdir()
    # The file name is taken by a directory: neither missing nor a permission problem.
    assert export_error(acq, [0], locked) == ("acquisition.ExportError", "Could not export: unknown")

    # The metadata is read again by the export: an unusable one is reported as such.
    meta = tmp_path / "run7" / "metadata.yml"
    meta.write_text(yaml.safe_dump({"params": PARAMS}))
    assert export_error(acq, [0], tmp_path) == ("acquisition.MetadataError", "Could not process metadata: failed to serialized")

    meta.write_text(yaml.safe_dump({"params": dict(PARAMS, model="nonesuch"), "registers": {}}))
    assert export_error(acq, [0], tmp_path) == ("acquisition.ExportError", "Could not export: error occurred while parsing")
    assert list(tmp_path.glob("*.csv")) == []


def test_export_releases_the_interpreter_lock(tmp_path):
    events = [two_channel_event(i % 1000) for i in range(4000)]
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "big", PARAMS, [events]))
    indices = list(range(4000)) * 30
    done = threading.Event()

    def run():
        tarnstore.export_csv(acq, indices, tmp_path, False)
        done.set()

    worker = threading.Thread(target=run)
    # While the export runs, this thread keeps being scheduled; with the lock held for the
    # whole export it would stall for about the export's duration.
    longest_gap, last = 0.0, time.perf_counter()
    started = last
    worker.start()
    while True:
        now = time.perf_counter()
        longest_gap, last = max(longest_gap, now - last), now
        if done.is_set():
            break
    worker.join()
    duration = time.perf_counter() - started
    assert duration > 0.05, "the export is too short to show anything"
    assert longest_gap < duration / 3, (longest_gap, duration)
