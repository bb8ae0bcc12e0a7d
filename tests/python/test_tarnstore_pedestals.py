"""Pedestals measured from events (compute_pedestals), stored (Acquisition.set_pedestals) and
used for correction, and the "pedestals" command."""

from __future__ import annotations

import random
import subprocess
import sys

import numpy as np
import pytest

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, split_chunks, write_acquisition

SAMPLES = 4
WINDOWS = 8
PARAMS = falkenv3_params(channels=2, windows=WINDOWS, samples=SAMPLES)
# More events than one reading thread takes, so the sums of several parts are merged.
EVENTS = 9000
BAD = {5, 4500, 8999}  # one byte short: skipped as unparsable


def random_events(seed: int) -> list[bytes]:
    rng = random.Random(seed)
    events = []
    for i in range(EVENTS):
        records = []
        # Window by window, each channel reading two labels of the ring; channel 1 reads in
        # some events only.
        channels = (0, 1) if i % 3 else (0,)
        firsts = {channel: rng.randrange(WINDOWS) for channel in channels}
        for step in (0, 1):
            for channel in channels:
                label = (firsts[channel] + step) % WINDOWS
                base = 50 + 100 * channel + 10 * label
                records.append((channel, label, [base + s + rng.randrange(-3, 4) for s in range(SAMPLES)]))
        event = falkenv3_event(records)
        events.append(event[:-1] if i in BAD else event)
    return events


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    path = tmp_path_factory.mktemp("ped") / "run"
    write_acquisition(path, PARAMS, split_chunks(random_events(7), 3))
    return path


def numpy_measurement(arrays: dict) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Mean, std and count of every (channel, label, position) cell from `arrays` output."""
    samples, mask, labels = arrays["samples"], arrays["mask"], arrays["window_labels"]
    events, channels, positions = samples.shape
    row, channel, j = np.nonzero(~mask)
    label = labels[row, channel, j // SAMPLES]
    cell = (channel * WINDOWS + label) * SAMPLES + j % SAMPLES
    size = channels * WINDOWS * SAMPLES
    values = samples[row, channel, j].astype(np.float64)
    counts = np.bincount(cell, minlength=size)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.bincount(cell, values, minlength=size) / counts
        std = np.sqrt(np.bincount(cell, values**2, minlength=size) / counts - mean**2)
    shape = (channels, WINDOWS, SAMPLES)
    return mean.reshape(shape), std.reshape(shape), counts.reshape(shape)


@pytest.mark.parametrize(("start", "stop"), [(0, None), (100, 5000), (-700, None), (4000, 4000)])
def test_measurement_equals_numpy_over_the_same_events(run, start, stop):
    acq = tarnstore.Acquisition(run)
    measured = tarnstore.compute_pedestals(acq, start, stop)
    arrays = acq.arrays(start, stop)
    assert measured["events"] == len(arrays["index"])
    assert measured["skipped"].tolist() == arrays["skipped"].tolist()
    assert measured["skip_reasons"] == arrays["skip_reasons"]
    assert measured["pedestals"].dtype == np.float32 and measured["rms"].dtype == np.float32
    if measured["events"] == 0:
        assert measured["pedestals"].size == 0
        return
    mean, std, counts = numpy_measurement(arrays)
    assert measured["pedestals"].shape == mean.shape == (2, WINDOWS, SAMPLES)
    np.testing.assert_array_equal(measured["counts"], counts)
    np.testing.assert_allclose(measured["pedestals"], mean, rtol=1e-6)
    np.testing.assert_allclose(measured["rms"], std, rtol=1e-4, atol=1e-4)


def test_cells_no_event_read_are_nan_with_count_zero(tmp_path):
    # Label 1 only, of an 8-window ring.
    events = [falkenv3_event([(0, 1, [10, 20, 30, 40]), (1, 1, [5, 5, 5, 5])]),
              falkenv3_event([(0, 1, [12, 22, 32, 42]), (1, 1, [7, 7, 7, 7])])]
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [events]))
    measured = tarnstore.compute_pedestals(acq)
    pedestals, counts, rms = measured["pedestals"], measured["counts"], measured["rms"]
    assert pedestals.shape == (2, WINDOWS, SAMPLES)
    assert pedestals[0, 1].tolist() == [11, 21, 31, 41] and rms[0, 1].tolist() == [1, 1, 1, 1]
    assert pedestals[1, 1].tolist() == [6, 6, 6, 6] and counts[:, 1].tolist() == [[2] * 4] * 2
    read = counts > 0
    assert read.sum() == 8
    assert np.isnan(pedestals[~read]).all() and np.isnan(rms[~read]).all()


def test_stored_pedestals_correct_to_events_minus_means(run, tmp_path):
    source = tarnstore.Acquisition(run)
    measured = tarnstore.compute_pedestals(source)
    target = tarnstore.Acquisition(write_acquisition(tmp_path / "target", PARAMS, [random_events(8)[:300]]))
    assert not target.has_pedestals
    target.set_pedestals(measured)
    assert target.has_pedestals
    np.testing.assert_array_equal(target.pedestals_calibration["data"], measured["pedestals"])

    raw, corrected = target.arrays(), target.arrays(pedestals_correction=True)
    labels = raw["window_labels"]
    row, channel, j = np.nonzero(~raw["mask"])
    expected = raw["samples"][row, channel, j] - measured["pedestals"][channel, labels[row, channel, j // SAMPLES],
                                                                       j % SAMPLES]
    np.testing.assert_array_equal(corrected["samples"][row, channel, j], expected)
    # Every corrected cell was read by the source, so none is NaN, and the noise is small.
    assert np.abs(expected).max() < 4

    # A second store replaces the first; a plain nested list is taken as well.
    target.set_pedestals([[[1.0] * SAMPLES] * WINDOWS] * 2)
    once_more = target.arrays(pedestals_correction=True)
    np.testing.assert_array_equal(once_more["samples"][row, channel, j], raw["samples"][row, channel, j] - 1)


@pytest.mark.parametrize(("value", "error"), [(np.zeros((3, 8)), ValueError), ("abc", TypeError),
                                              ([[["x"]]], TypeError)])
def test_set_pedestals_refuses_what_the_reader_cannot_use(run, tmp_path, value, error):
    target = tarnstore.Acquisition(write_acquisition(tmp_path / "target", PARAMS, [random_events(9)[:10]]))
    with pytest.raises(error):
        target.set_pedestals(value)
    assert not (tmp_path / "target" / "pedestals_calibration").exists()


def test_model_without_parser_raises_as_arrays_does(tmp_path):
    params = dict(PARAMS, model="no-such-board")
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [random_events(1)[:3]]))
    with pytest.raises(tarnstore.ParsingError) as from_arrays:
        acq.arrays()
    with pytest.raises(tarnstore.ParsingError) as from_pedestals:
        tarnstore.compute_pedestals(acq)
    assert str(from_pedestals.value) == str(from_arrays.value)


def test_command_measures_and_stores(run, tmp_path):
    targets = [write_acquisition(tmp_path / name, PARAMS, [random_events(2)[:5]]) for name in ("a", "b")]
    done = subprocess.run([sys.executable, "-m", "tarnstore", "pedestals", str(run),
                           "--store-in", str(targets[0]), "--store-in", str(targets[1])],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    measured = tarnstore.compute_pedestals(tarnstore.Acquisition(run))
    first = done.stdout.splitlines()[0]
    assert f"{EVENTS - len(BAD)} events" in first and "2 channels" in first and "3 skipped" in first
    mean_rms = float(first.split("mean RMS ")[1].split(";")[0])
    assert mean_rms == pytest.approx(measured["rms"][measured["counts"] > 0].mean(), abs=1e-3)
    for target in targets:
        assert f"Stored in {target}" in done.stdout
        np.testing.assert_array_equal(tarnstore.Acquisition(target).pedestals_calibration["data"],
                                      measured["pedestals"])
    assert not tarnstore.Acquisition(run).has_pedestals

    help_text = subprocess.run([sys.executable, "-m", "tarnstore", "pedestals", "--help"],
                               capture_output=True, text=True, timeout=60).stdout
    assert "default: stored nowhere" in help_text
