"""Pedestals written by Python's pickle (protocols 0 to 5; nested lists and NumPy arrays) are
read by the native reader during CSV export, and pickles that would run code are refused."""

from __future__ import annotations

import csv
import gzip
import os
import pickle

import pytest

np = pytest.importorskip("numpy")
import tarnstore  # noqa: E402

from acq_files import falkenv3_event, falkenv3_params, write_acquisition  # noqa: E402

SAMPLES = 4
LABELS = (5, 6)
CHANNELS = 2


def raw_value(channel, sample):
    return 100 + 10 * channel + sample


def write_run(tmp_path, pedestal_blob):
    windows = [(c, w, [raw_value(c, s) for s in range(SAMPLES)]) for w in LABELS for c in range(CHANNELS)]
    path = write_acquisition(tmp_path / "run", falkenv3_params(channels=CHANNELS, windows=8, samples=SAMPLES),
                             [[falkenv3_event(windows)]])
    if pedestal_blob is not None:
        (path / "pedestals_calibration").write_bytes(pedestal_blob)
    return tarnstore.Acquisition(path)


# Pedestal of channel c, window w, sample s; exact in float32.
PEDESTALS = np.fromfunction(lambda c, w, s: c + w / 4 + s / 8, (CHANNELS, 8, SAMPLES), dtype=np.float64)

FORMS = {
    "nested lists": lambda: {"data": PEDESTALS.tolist()},
    "float32 array": lambda: {"data": PEDESTALS.astype("<f4"), "note": "other keys are ignored"},
    "big-endian Fortran float64": lambda: {"data": np.asfortranarray(PEDESTALS.astype(">f8"))},
    "list of 2-D arrays": lambda: {"data": [PEDESTALS[0].astype("<f4"), PEDESTALS[1].astype("<f8")]},
    "one-element list": lambda: [PEDESTALS.tolist()],
    "one-element tuple of an array": lambda: (PEDESTALS.astype("<f4"),),
}


def exported_data(acq, out_dir):
    tarnstore.export_csv(acq, [0], out_dir, True)
    with open(out_dir / "run (chunk 0).csv", newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    columns = [header.index(f"data_ch{c}") for c in range(CHANNELS)]
    return [[np.float32(float(row[i])) for row in rows[1:]] for i in columns]


def expected_data(corrected):
    out = []
    for c in range(CHANNELS):
        values = []
        for w in LABELS:
            for s in range(SAMPLES):
                v = np.float32(raw_value(c, s))
                if corrected:
                    v = v - np.float32(PEDESTALS[c, w, s])
                values.append(v)
        out.append(values)
    return out


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("form", FORMS)
def test_python_pickles_correct_the_export(tmp_path, form, protocol):
    blob = gzip.compress(pickle.dumps(FORMS[form](), protocol=protocol))
    out = tmp_path / "out"
    out.mkdir()
    assert exported_data(write_run(tmp_path, blob), out) == expected_data(corrected=True)


class RunsCode:
    """Unpickling this with Python would run a shell command."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch '{self.marker}'",))


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_pickles_that_run_code_are_refused(tmp_path, protocol):
    marker = tmp_path / "ran"
    blob = gzip.compress(pickle.dumps({"data": RunsCode(marker)}, protocol=protocol))
    out = tmp_path / "out"
    out.mkdir()
    assert exported_data(write_run(tmp_path, blob), out) == expected_data(corrected=False)
    assert not marker.exists()


@pytest.mark.parametrize("blob", [gzip.compress(pickle.dumps(None)), gzip.compress(pickle.dumps({"x": 1})),
                                  pickle.dumps({"data": PEDESTALS.tolist()}), None],
                         ids=["None", "no data key", "not gzip", "no file"])
def test_unusable_pedestals_leave_values_uncorrected(tmp_path, blob):
    out = tmp_path / "out"
    out.mkdir()
    assert exported_data(write_run(tmp_path, blob), out) == expected_data(corrected=False)
