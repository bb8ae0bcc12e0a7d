"""Files written by the library read back by other programs, and files written by Python read
back by the library: metadata.yml by PyYAML, CSV by the csv module and pandas, pedestal pickles
made by Python by the native pedestal reader."""

from __future__ import annotations

import collections
import csv
import gzip
import pickle

import pytest
import yaml

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, gzip_bomb, make_odd, release_fifos, write_acquisition

CHANNELS, WINDOWS, SAMPLES = 2, 8, 4
PARAMS = falkenv3_params(channels=CHANNELS, windows=WINDOWS, samples=SAMPLES)
LABELS = (6, 7, 0)


def event(value: int) -> bytes:
    windows = []
    for m, label in enumerate(LABELS):
        for channel in range(CHANNELS):
            base = value + 1000 * channel + SAMPLES * m
            windows.append((channel, label, list(range(base, base + SAMPLES))))
    return falkenv3_event(windows)


def pedestal(channel: int, label: int, sample: int) -> float:
    # Exact in 32-bit floats, so corrected values can be compared exactly.
    return 0.25 * (channel + 1) + 8 * label + sample / 2


def pedestal_table() -> list:
    return [[[pedestal(c, w, s) for s in range(SAMPLES)] for w in range(WINDOWS)] for c in range(CHANNELS)]


@pytest.fixture
def acq(tmp_path):
    return tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [[event(0), event(100)]]))


def exported_rows(acq, out_dir, correction):
    tarnstore.export_csv(acq, [0, 1], out_dir, correction)
    with open(out_dir / "run (chunk 0).csv", newline="") as f:
        return list(csv.DictReader(f))


def expected_values(correction: bool) -> dict:
    """(evt_num, row) -> channel values as floats."""
    out = {}
    for evt, value in enumerate((0, 100)):
        for row in range(SAMPLES * len(LABELS)):
            label = LABELS[row // SAMPLES]
            for channel in range(CHANNELS):
                v = float(value + 1000 * channel + row)
                if correction:
                    v -= pedestal(channel, label, row % SAMPLES)
                out[(evt, row, channel)] = v
    return out


def assert_rows(rows, correction):
    expected = expected_values(correction)
    assert len(rows) == 2 * SAMPLES * len(LABELS)
    for i, row in enumerate(rows):
        evt, r = divmod(i, SAMPLES * len(LABELS))
        assert row["acq_num"] == "0" and row["evt_num"] == str(evt)
        for channel in range(CHANNELS):
            assert float(row[f"data_ch{channel}"]) == expected[(evt, r, channel)]
            assert row[f"windnum_ch{channel}"] == str(LABELS[r // SAMPLES])
            assert row[f"time_ch{channel}"] == str(r)


def pedestal_forms():
    numpy = pytest.importorskip("numpy")
    table = pedestal_table()
    return {
        "dict-of-lists": {"data": table, "ignored": "x"},
        "tuple-of-lists": (table,),
        "float64-array": {"data": numpy.array(table)},
        "float32-array": [numpy.array(table, dtype=numpy.float32)],
        "big-endian-fortran": {"data": numpy.asfortranarray(numpy.array(table, dtype=">f8"))},
        "per-channel-arrays": {"data": [numpy.array(c) for c in table]},
    }


FORMS = ["dict-of-lists", "tuple-of-lists", "float64-array", "float32-array", "big-endian-fortran", "per-channel-arrays"]


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("form", FORMS)
def test_python_pickled_pedestals_correct_the_export(acq, tmp_path, protocol, form):
    value = pedestal_forms()[form]
    (tmp_path / "run" / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps(value, protocol=protocol)))
    out = tmp_path / "out"
    out.mkdir()
    assert_rows(exported_rows(acq, out, True), correction=True)
    assert_rows(exported_rows(acq, out, False), correction=False)


@pytest.mark.parametrize(
    "blob",
    [
        gzip.compress(pickle.dumps(None)),
        gzip.compress(pickle.dumps({"no data": 1})),
        gzip.compress(pickle.dumps({"data": pedestal_table()}) + b"trailing"),
        pickle.dumps({"data": pedestal_table()}),
        gzip.compress(pickle.dumps({"data": pedestal_table(), "bad": collections.Counter()})),
        b"",
    ],
    ids=["none", "no-data-key", "trailing-bytes", "not-gzip", "foreign-global", "empty"],
)
def test_unusable_pedestals_export_uncorrected(acq, tmp_path, blob):
    (tmp_path / "run" / "pedestals_calibration").write_bytes(blob)
    out = tmp_path / "out"
    out.mkdir()
    assert_rows(exported_rows(acq, out, True), correction=False)


EXPORT_WITH_BOUNDED_MEMORY = """
import resource, sys, tarnstore
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
# Room for the export and a bounded inflation, not for a calibration's claimed size.
resource.setrlimit(resource.RLIMIT_AS, (size + (768 << 20), resource.RLIM_INFINITY))
tarnstore.export_csv(tarnstore.Acquisition(sys.argv[1]), [0, 1], sys.argv[2], True)
"""


@pytest.mark.parametrize("kind", ["bomb", "symlink", "fifo"])
def test_pedestals_that_cannot_be_read_safely_export_uncorrected(acq, tmp_path, kind):
    import subprocess
    import sys

    blob = tmp_path / "run" / "pedestals_calibration"
    if kind == "bomb":
        blob.write_bytes(gzip_bomb())
    else:
        blob.write_bytes(gzip.compress(pickle.dumps({"data": pedestal_table()})))
        make_odd(blob, kind)
    out = tmp_path / "out"
    out.mkdir()
    # A process of its own: its memory can be limited, and a blocked export is ended by the
    # deadline (after letting it through a FIFO).
    command = [sys.executable, "-c", EXPORT_WITH_BOUNDED_MEMORY, str(tmp_path / "run"), str(out)]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True) as export:
        try:
            _, errors = export.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            release_fifos(tmp_path / "run")
            export.kill()
            export.communicate()
            pytest.fail("the export blocked on the pedestals file")
    assert export.returncode == 0, errors
    with open(out / "run (chunk 0).csv", newline="") as f:
        assert_rows(list(csv.DictReader(f)), correction=False)


def test_events_that_do_not_fit_the_pedestals_are_left_out(tmp_path):
    # Pedestals for windows 0 to 6 only: the event reading window 7 fails its correction and is
    # dropped, the other one is written as evt_num 0.
    short = [[[1.0] * SAMPLES for _ in range(7)] for _ in range(CHANNELS)]
    other = falkenv3_event([(c, label, [5] * SAMPLES) for label in (1, 2) for c in range(CHANNELS)])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [[event(0), other]]))
    (tmp_path / "run" / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": short})))
    rows = exported_rows(acq, tmp_path, True)
    assert {row["evt_num"] for row in rows} == {"0"}
    assert [row["data_ch0"] for row in rows] == ["4"] * (2 * SAMPLES)


def test_csv_reads_back_with_csv_and_pandas(tmp_path):
    pandas = pytest.importorskip("pandas")
    numpy = pytest.importorskip("numpy")
    # Channel 1 has data only in the second event; corrected values need every digit of a float32.
    first = falkenv3_event([(0, 3, [1, 2, 3, 4])])
    second = falkenv3_event([(0, 3, [4095, 0, 7, 8]), (1, 3, [9, 10, 11, 12])])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [[first, second]]))
    third = [[[0.0] * SAMPLES for _ in range(WINDOWS)] for _ in range(CHANNELS)]
    third[0][3] = [1 / 3] * SAMPLES
    (tmp_path / "run" / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": third})))
    tarnstore.export_csv(acq, [0, 1], tmp_path, True)
    path = tmp_path / "run (chunk 0).csv"

    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["acq_num", "evt_num", "windnum_ch0", "data_ch0", "time_ch0", "windnum_ch1", "data_ch1", "time_ch1"]
    assert all(len(row) == 8 for row in rows)
    assert rows[1][5:] == ["", "", ""]

    frame = pandas.read_csv(path)
    want0 = numpy.float32([1, 2, 3, 4, 4095, 0, 7, 8]) - numpy.float32(1 / 3)
    got0 = frame["data_ch0"].to_numpy(dtype=numpy.float64).astype(numpy.float32)
    numpy.testing.assert_array_equal(got0, want0)
    assert frame["data_ch1"].isna().sum() == 4
    assert frame["windnum_ch0"].tolist() == [3] * 8
    assert frame["evt_num"].tolist() == [0] * 4 + [1] * 4


def test_pedestal_values_survive_the_text_exactly(tmp_path):
    numpy = pytest.importorskip("numpy")
    values = numpy.float32([0.1, -3.25, 1e-7, 16777216.0, 1 / 3, 3.4028235e38, 1.17549435e-38, 5])
    table = [[list(map(float, values[:SAMPLES])), list(map(float, values[SAMPLES:]))] + [[0.0] * SAMPLES] * 6]
    params = falkenv3_params(channels=1, windows=WINDOWS, samples=SAMPLES)
    raw = falkenv3_event([(0, 0, [0] * SAMPLES), (0, 1, [0] * SAMPLES)])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [[raw]]))
    (tmp_path / "run" / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": table})))
    tarnstore.export_csv(acq, [0], tmp_path, True)
    with open(tmp_path / "run (chunk 0).csv", newline="") as f:
        texts = [row["data_ch0"] for row in csv.DictReader(f)]
    assert all("e" not in t.lower() for t in texts)
    numpy.testing.assert_array_equal(numpy.float32([float(t) for t in texts]), -values)
    assert texts[0] == "-0.1" and texts[1] == "3.25" and texts[7] == "-5"


def test_metadata_written_by_the_server_reads_back_with_pyyaml(server_url, tmp_path, server):
    requests = pytest.importorskip("requests")
    text = (
        "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\n"
        "  zeta: 'yes'\n  alpha: '0x10'\n  beta: 1.5\n  gamma: [1, 2]\n  delta: null\n  eps: '123'\n"
        "registers:\n  b: 1\n  a: {x: 'on', y: 2}\n"
    )
    reply = requests.post(f"{server_url}/acq", params={"name": "made"}, json={"metadata": text}, timeout=5)
    assert reply.status_code == 200, reply.text
    path = f"{server.output_directory}/made"
    written = open(f"{path}/metadata.yml").read()
    assert yaml.safe_load(written) == yaml.safe_load(text)
    loaded = yaml.safe_load(written)
    assert list(loaded["params"]) == ["model", "channels", "windows", "samples", "zeta", "alpha", "beta", "gamma", "delta", "eps"]
    assert list(loaded["registers"]) == ["b", "a"]
    acq = tarnstore.Acquisition(path)
    assert acq.metadata == loaded
