"""Misc data properties unpickle plain data only, unless the caller trusts the files."""

from __future__ import annotations

import collections
import datetime
import fractions
import gzip
import os
import pickle

import pytest

import tarnstore
from acq_files import falkenv3_params, write_acquisition


class Exploit:
    """Unpickling this would run a shell command."""

    def __reduce__(self):
        return (os.system, ("echo exploited",))


@pytest.fixture
def acq(tmp_path):
    return tarnstore.Acquisition(write_acquisition(tmp_path / "a", falkenv3_params()))


@pytest.fixture(autouse=True)
def untrusted(monkeypatch):
    monkeypatch.delenv("TARN_TRUST_PICKLES", raising=False)
    tarnstore.trust_pickles(False)
    yield
    tarnstore.trust_pickles(False)


def store(acq, value, protocol=pickle.HIGHEST_PROTOCOL):
    blob = gzip.compress(pickle.dumps(value, protocol=protocol))
    with open(os.path.join(acq.path, "readout_metadata"), "wb") as f:
        f.write(blob)


def plain_values():
    numpy = pytest.importorskip("numpy")
    return {
        "scalars": [None, True, 7, -(2**80), 1.5, 2j, "text", b"bytes", bytearray(b"ba")],
        "containers": ({1, 2}, frozenset([3]), (4, [5]), {"nested": {"k": [6]}}),
        "ordered": collections.OrderedDict([("b", 1), ("a", 2)]),
        "times": [
            datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
            datetime.date(2024, 5, 6),
            datetime.time(7, 8),
            datetime.timedelta(days=1, seconds=2),
        ],
        "arrays": [
            numpy.arange(12, dtype=numpy.float32).reshape(3, 4),
            numpy.asfortranarray(numpy.arange(6, dtype=">i8").reshape(2, 3)),
            numpy.zeros(0, dtype=numpy.uint16),
        ],
        "numpy_scalars": [numpy.float64(2.5), numpy.int16(-3), numpy.bool_(True), numpy.dtype("<u2")],
    }


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
def test_plain_data_loads_as_pickle_would_load_it(acq, protocol):
    numpy = pytest.importorskip("numpy")
    value = plain_values()
    store(acq, value, protocol)
    loaded = acq.readout_metadata
    reference = pickle.loads(pickle.dumps(value, protocol=protocol))
    assert loaded.keys() == value.keys()
    for key in ("scalars", "containers", "ordered", "times", "numpy_scalars"):
        assert loaded[key] == value[key], key
        assert [type(v) for v in loaded[key]] == [type(v) for v in reference[key]], key
    assert type(loaded["ordered"]) is collections.OrderedDict
    for got, want in zip(loaded["arrays"], reference["arrays"]):
        assert (got.dtype, got.shape, got.flags.f_contiguous) == (want.dtype, want.shape, want.flags.f_contiguous)
        numpy.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "value, named",
    [
        (Exploit(), "global 'posix.system' is forbidden"),
        (fractions.Fraction(1, 3), "global 'fractions.Fraction' is forbidden"),
        (collections.Counter("ab"), "global 'collections.Counter' is forbidden"),
        ([1, Exploit()], "global 'posix.system' is forbidden"),
    ],
)
def test_other_globals_are_refused_by_name(acq, value, named, capfd):
    store(acq, value)
    with pytest.raises(pickle.UnpicklingError) as raised:
        acq.readout_metadata
    assert str(raised.value) == named
    assert "exploited" not in capfd.readouterr().out


def test_foreign_codecs_are_refused(acq):
    # Protocol 2 stores bytes through _codecs.encode; only the latin-1 form is data.
    crafted = b"\x80\x02c_codecs\nencode\nq\x00X\x03\x00\x00\x00abcX\x06\x00\x00\x00rot_13\x86R."
    with open(os.path.join(acq.path, "readout_metadata"), "wb") as f:
        f.write(gzip.compress(crafted))
    with pytest.raises(pickle.UnpicklingError, match="_codecs.encode"):
        acq.readout_metadata


def test_trusting_pickles_explicitly(acq, monkeypatch):
    store(acq, fractions.Fraction(1, 3))
    tarnstore.trust_pickles(True)
    assert acq.readout_metadata == fractions.Fraction(1, 3)
    tarnstore.trust_pickles(False)
    with pytest.raises(pickle.UnpicklingError):
        acq.readout_metadata

    for setting, trusted in [("1", True), ("0", False), ("", False), ("yes", False)]:
        monkeypatch.setenv("TARN_TRUST_PICKLES", setting)
        if trusted:
            assert acq.readout_metadata == fractions.Fraction(1, 3)
        else:
            with pytest.raises(pickle.UnpicklingError):
                acq.readout_metadata


@pytest.mark.parametrize(
    "blob, inflated",
    [
        (gzip.compress(bytes(1000)), 1000),
        (gzip.compress(bytes(1001)), None),
        (gzip.compress(bytes(500)) * 2, 1000),
        (gzip.compress(bytes(900)) + gzip.compress(bytes(101)), None),
    ],
    ids=["at-the-limit", "one-byte-more", "members-up-to-it", "members-beyond-it"],
)
def test_inflation_stops_at_the_limit(blob, inflated):
    from tarnstore import _unpickle

    if inflated is None:
        with pytest.raises(ValueError, match=r"^misc data inflates to more than the limit of 1000 bytes"):
            _unpickle.gunzip_bounded(blob, limit=1000)
    else:
        assert _unpickle.gunzip_bounded(blob, limit=1000) == bytes(inflated)
