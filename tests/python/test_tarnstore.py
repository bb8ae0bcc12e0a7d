"""The tarnstore module through its Python API, on acquisitions written in the on-disk format."""

from __future__ import annotations

import os
import pathlib
import struct

import pytest
import yaml

import tarnstore
from acq_files import (
    ODD_KINDS,
    falkenv3_event,
    falkenv3_params,
    gzip_bomb,
    make_odd,
    metadata_text,
    within_deadline,
    write_acquisition,
    write_chunk,
)

SAMPLES = 4


def small_event(first_value: int, labels=(6, 7)) -> bytes:
    """Two channels reading the same windows; channel c's samples count up from first_value + 100 c."""
    windows = []
    for m, label in enumerate(labels):
        for channel in (0, 1):
            base = first_value + 100 * channel + SAMPLES * m
            windows.append((channel, label, list(range(base, base + SAMPLES))))
    return falkenv3_event(windows)


def expected_event(first_value: int, labels=(6, 7)) -> dict:
    data, window_labels, time = [], [], []
    for channel in (0, 1):
        base = first_value + 100 * channel
        data.append([float(v) for v in range(base, base + SAMPLES * len(labels))])
        window_labels.append(list(labels))
        time.append(list(range(SAMPLES * len(labels))))
    return {"data": data, "window_labels": window_labels, "time": time, "timing": None}


PARAMS = falkenv3_params(channels=2, windows=8, samples=SAMPLES)


@pytest.fixture
def five(tmp_path) -> tarnstore.Acquisition:
    """An acquisition of 5 events over two chunks (3 + 2); event i starts its values at 10 i."""
    events = [small_event(10 * i) for i in range(5)]
    path = write_acquisition(tmp_path / "five", PARAMS, [events[:3], events[3:]])
    return tarnstore.Acquisition(str(path))


# --- construction and properties -------------------------------------------------------------


def test_properties_of_an_opened_acquisition(five, tmp_path):
    assert five.path == str(tmp_path / "five")
    assert five.name == "five"
    assert five.is_valid
    assert five.chunk_count == 2
    assert len(five) == 5
    assert five.params == PARAMS
    assert five.metadata == {"params": PARAMS, "registers": {}}


def test_path_like_arguments_and_relative_paths(tmp_path, monkeypatch):
    write_acquisition(tmp_path / "run7", PARAMS, [[small_event(0)]])
    monkeypatch.chdir(tmp_path)
    by_pathlike = tarnstore.Acquisition(pathlib.Path("run7"))
    assert by_pathlike.path == "run7"
    assert by_pathlike.name == "run7"
    assert len(by_pathlike) == 1
    assert tarnstore.is_acquisition(pathlib.Path("run7"))
    assert [a.path for a in tarnstore.list_acquisitions(pathlib.Path("."))] == ["./run7"]
    with pytest.raises(TypeError):
        tarnstore.Acquisition(42)


def test_metadata_is_one_object_whose_changes_persist(five):
    first = five.metadata
    assert five.metadata is first
    first["params"]["note"] = "changed by the caller"
    assert five.params["note"] == "changed by the caller"
    del first["params"]
    with pytest.raises(KeyError, match="params"):
        five.params
    first.clear()
    # Parsing keeps the params read at construction.
    assert five[0] == expected_event(0)


def test_is_valid_follows_the_directory(five, tmp_path):
    os.remove(tmp_path / "five" / "metadata.yml")
    assert not five.is_valid


@pytest.mark.parametrize(
    "make, exception, message",
    [
        # The message names the path, as the operating system's own errors do.
        (lambda p: None, FileNotFoundError, r"^\[Errno 2\] Invalid path: '.*/acq'$"),
        (lambda p: p.write_text("not a directory"), FileNotFoundError, r"^\[Errno 2\] Invalid path: '.*/acq'$"),
        (lambda p: p.mkdir(), FileNotFoundError, r"^\[Errno 2\] Invalid path: '.*/acq'$"),
        (
            lambda p: (p.mkdir(), (p / "metadata.yml").mkdir()),
            OSError,
            "^Could not read acquisition: failed to read metadata$",
        ),
        (
            lambda p: (p.mkdir(), (p / "metadata.yml").write_bytes(b"params: \xff\xfe")),
            OSError,
            "^Could not read acquisition: failed to read metadata$",
        ),
        (
            lambda p: (p.mkdir(), (p / "metadata.yml").write_text(yaml.safe_dump({"params": PARAMS}))),
            "acquisition.MetadataError",
            "^Could not process metadata: failed to serialized$",
        ),
        (
            lambda p: (p.mkdir(), (p / "metadata.yml").write_text("")),
            "acquisition.MetadataError",
            "^Could not process metadata: failed to serialized$",
        ),
        (
            lambda p: (p.mkdir(), (p / "metadata.yml").write_text("params: [unclosed\n")),
            yaml.YAMLError,
            "",
        ),
    ],
    ids=["missing", "file", "no-metadata", "metadata-dir", "not-utf8", "no-registers", "empty", "yaml-syntax"],
)
def test_construction_failures(tmp_path, make, exception, message):
    path = tmp_path / "acq"
    make(path)
    with pytest.raises(Exception) as raised:
        tarnstore.Acquisition(str(path))
    if isinstance(exception, str):
        cls = type(raised.value)
        assert f"{cls.__module__}.{cls.__qualname__}" == exception
        assert cls.__bases__ == (Exception,)
    else:
        assert isinstance(raised.value, exception)
    assert raised.match(message)


def test_list_and_test_acquisitions(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    good = [write_acquisition(root / name, PARAMS) for name in ("b", "a", "c")]
    (root / "bad").mkdir()
    (root / "bad" / "metadata.yml").write_text(yaml.safe_dump({"params": PARAMS}))
    (root / "plain-dir").mkdir()
    (root / "file").write_text("x")
    listed = tarnstore.list_acquisitions(str(root))
    listing_order = [name for name in os.listdir(root) if name in ("a", "b", "c")]
    assert [a.name for a in listed] == listing_order
    assert all(isinstance(a, tarnstore.Acquisition) for a in listed)
    assert tarnstore.list_acquisitions(str(tmp_path / "missing")) == []

    assert [tarnstore.is_acquisition(str(p)) for p in good] == [True] * 3
    # A directory whose metadata is unusable is still an acquisition; only construction fails.
    assert tarnstore.is_acquisition(root / "bad")
    assert not tarnstore.is_acquisition(root / "plain-dir")
    assert not tarnstore.is_acquisition(root / "file")
    assert not tarnstore.is_acquisition(root / "missing")


# --- events ------------------------------------------------------------------------------------


def test_parsed_events_by_index_and_by_method(five):
    for i in range(5):
        assert five[i] == expected_event(10 * i)
        assert five.parsed_event(i) == expected_event(10 * i)
    event = five[1]
    assert all(type(v) is float for channel in event["data"] for v in channel)
    assert all(type(v) is int for channel in event["time"] for v in channel)


def test_raw_events(five):
    event = five.raw_event(3)
    assert event == {"rawdata": small_event(30), "pkg_num": 3, "event_num": 3}
    assert type(event["rawdata"]) is bytes
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        five.raw_event(5)
    with pytest.raises(OverflowError):
        five.raw_event(-1)
    with pytest.raises(TypeError):
        five.raw_event("1")


@pytest.mark.parametrize(
    "key, expected",
    [
        (4, 4),
        (True, 1),
        (slice(1, 3), [1, 2]),
        (slice(-2, None), [3, 4]),
        (slice(None, None, 2), [0, 2, 4]),
        (slice(3, 100), [3, 4]),
        (slice(4, 2), []),
        (slice(-100, 1), [0]),
    ],
)
def test_indexing(five, key, expected):
    got = five[key]
    if isinstance(expected, list):
        assert got == [expected_event(10 * i) for i in expected]
    else:
        assert got == expected_event(10 * expected)


@pytest.mark.parametrize(
    "key, exception, message",
    [
        (5, IndexError, "^Index out of bounds$"),
        (2**70, IndexError, "^Index out of bounds$"),
        (-1, IndexError, "^index out of bounds$"),
        (-(2**70), IndexError, "^index out of bounds$"),
        (slice(None, None, -1), IndexError, "^index out of bounds$"),
        (slice(4, 0, -1), IndexError, "^index out of bounds$"),
        ("x", TypeError, "^index must be an int or a slice$"),
        (1.0, TypeError, "^index must be an int or a slice$"),
        (slice(0, 2, 0), ValueError, "zero"),
    ],
)
def test_indexing_failures(five, key, exception, message):
    with pytest.raises(exception, match=message):
        five[key]


def test_a_slice_fails_whole_on_one_bad_event(tmp_path):
    events = [small_event(0), small_event(10), small_event(20)[:-2], small_event(30)]
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "a", PARAMS, [events]))
    with pytest.raises(tarnstore.ParsingError, match="^Failed to parse event: unexpected length of data$") as raised:
        acq[0:4]
    assert type(raised.value).__qualname__ == "ParsingError"
    assert acq[0:2] == [expected_event(0), expected_event(10)]


def test_the_exception_classes_are_module_attributes_with_their_qualified_names():
    classes = [tarnstore.ParsingError, tarnstore.MetadataError, tarnstore.FullChunkError, tarnstore.ExportError]
    assert [f"{c.__module__}.{c.__qualname__}" for c in classes] == [
        "acquisition.ParsingError", "acquisition.MetadataError", "acquisition.FullChunkError",
        "acquisition.ExportError"]
    assert all(c.__bases__ == (Exception,) for c in classes)
    # The mapping of the core's error kinds raises these very classes.
    assert type(tarnstore._tarnstore._mapped_exception("FullChunk")) is tarnstore.FullChunkError
    assert type(tarnstore._tarnstore._mapped_exception("MetadataMissing")) is tarnstore.MetadataError


def test_iteration_stops_at_the_first_failure_and_retries_it(tmp_path):
    path = tmp_path / "a"
    # Event 2 names channel 3 of 2 in its first window header: InvalidChannel.
    bad = bytearray(small_event(20))
    bad[6] |= 3 << 1
    events = [small_event(0), small_event(10), bytes(bad), small_event(30)]
    acq = tarnstore.Acquisition(write_acquisition(path, PARAMS, [events]))
    assert list(acq) == [expected_event(0), expected_event(10)]

    it = iter(acq)
    assert type(it).__name__ == "IterEvents"
    assert type(it).__doc__ == "Iterator over events in an acquisition"
    assert not hasattr(tarnstore, "IterEvents")
    assert iter(it) is it
    assert [next(it), next(it)] == [expected_event(0), expected_event(10)]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    # The iterator is still at event 2: once its bytes are repaired in place, it resumes.
    offset = acq.raw_event(0)["rawdata"].__len__() * 2 + 8 + len(metadata_text(PARAMS).encode())
    with open(path / "0.bin", "r+b") as data:
        data.seek(offset)
        assert data.read(len(bad)) == bad
        data.seek(offset)
        data.write(small_event(20))
    assert list(it) == [expected_event(20), expected_event(30)]

    # Constructing the iterator type directly iterates that very object.
    assert list(type(it)(acq)) == [expected_event(10 * i) for i in range(4)]
    with pytest.raises(TypeError):
        type(it)("not an acquisition")


def test_events_appended_after_construction_are_seen(tmp_path):
    path = tmp_path / "a"
    acq = tarnstore.Acquisition(write_acquisition(path, PARAMS))
    it = iter(acq)
    assert len(acq) == 0 and acq.chunk_count == 0 and list(it) == []

    # The writer appends to chunk 0 in place: data first, then the index entry.
    text = metadata_text(PARAMS).encode()
    write_chunk(path, 0, [small_event(0)], text)
    assert len(acq) == 1
    with open(path / "0.bin", "ab") as data, open(path / "0.idx", "ab") as index:
        offset = data.tell()
        data.write(small_event(10))
        data.flush()
        index.write(struct.pack("<II", offset, len(small_event(10))))
    assert len(acq) == 2
    assert acq[1] == expected_event(10)

    write_chunk(path, 1, [small_event(20), small_event(30)], text)
    assert (len(acq), acq.chunk_count) == (4, 2)
    assert acq[3] == expected_event(30)
    assert list(it) == [expected_event(10 * i) for i in range(4)]


def test_a_gap_in_chunk_numbers_ends_the_acquisition(tmp_path):
    path = write_acquisition(tmp_path / "a", PARAMS, [[small_event(0)], [small_event(10)], [small_event(20)]])
    (path / "1.idx").unlink()
    acq = tarnstore.Acquisition(path)
    assert (len(acq), acq.chunk_count) == (1, 1)
    with pytest.raises(IndexError):
        acq.raw_event(1)


def test_a_killed_writers_chunk_reads_back(tmp_path):
    # The data file is still pre-allocated (zeros after the content) and the index lists one
    # event more than reached the disk: that one reads back as zeros of its length.
    path = write_acquisition(tmp_path / "a", PARAMS)
    events = [small_event(0), small_event(10)]
    text = metadata_text(PARAMS).encode()
    write_chunk(path, 0, events, text, preallocate=1 << 16)
    lost = small_event(20)
    with open(path / "0.idx", "ab") as index:
        index.write(struct.pack("<II", 8 + len(text) + sum(map(len, events)), len(lost)))
        index.write(b"\x01\x02\x03")  # a partial entry being written is ignored
    acq = tarnstore.Acquisition(path)
    assert len(acq) == 3
    assert acq.raw_event(1)["rawdata"] == events[1]
    assert acq.raw_event(2)["rawdata"] == bytes(len(lost))
    parsed = list(acq)
    assert parsed[:2] == [expected_event(0), expected_event(10)]
    # All-zero words: every window header names channel 0, window 0.
    assert len(parsed) == 3 and parsed[2]["window_labels"][0] == [0] * 4


def test_unsupported_model(tmp_path):
    params = dict(PARAMS, model="FALKENV3")
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "a", params, [[small_event(0)]]))
    assert acq.raw_event(0)["rawdata"] == small_event(0)
    with pytest.raises(Exception, match="^Failed to parse event: data is from an unsupported board model$"):
        acq[0]
    # Fetching comes first: a missing event is an IndexError whatever the model.
    with pytest.raises(IndexError):
        acq[1]
    assert list(acq) == []


def test_dunmerev2_parses_like_falkenv3_and_params_extras_apply(tmp_path):
    # A different channel field position, given through the extra params.
    params = dict(PARAMS, model="dunmerev2", chan_shift=10, chanmask=3072)
    raw = falkenv3_event([(0, 6, [1, 2, 3, 4]), (1 << 1, 6, [5, 6, 7, 8])])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "a", params, [[raw]]))
    assert acq[0] == {
        "data": [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]],
        "window_labels": [[6], [6]],
        "time": [[0, 1, 2, 3], [0, 1, 2, 3]],
        "timing": None,
    }


def test_active_channels_come_from_the_leading_windows(tmp_path):
    # Channel fields 2, 0, 2, 0: channels 0 and 2 are active; windows alternate between them in
    # ascending channel order whatever each header says. Labels 7, 0 wrap on the ring of 8.
    params = falkenv3_params(channels=4, windows=8, samples=2)
    raw = falkenv3_event([(2, 7, [1, 2]), (0, 7, [3, 4]), (2, 0, [5, 6]), (0, 0, [7, 8])])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "a", params, [[raw]]))
    assert acq[0] == {
        "data": [[1.0, 2.0, 5.0, 6.0], [], [3.0, 4.0, 7.0, 8.0], []],
        "window_labels": [[7, 0], [], [7, 0], []],
        "time": [[0, 1, 2, 3], [], [0, 1, 2, 3], []],
        "timing": None,
    }


# --- errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, exception, message",
    [
        ("InvalidPath", FileNotFoundError, "Invalid path"),
        ("AlreadyExists", FileExistsError, "Acquisition already exists"),
        ("CreationError", OSError, "Could not create acquisition"),
        ("AccessError", OSError, "Could not read acquisition: the carried text"),
        ("IndexOutOfBounds", IndexError, "Index out of bounds"),
        ("FullChunk", "acquisition.FullChunkError", "Chunk capacity exceeded"),
        ("WriteError", OSError, "Failed to write data"),
        ("MetadataMissing", "acquisition.MetadataError", "Acquisition is missing metadata"),
        ("MetadataAlreadyWritten", "acquisition.MetadataError", "Cannot write metadata twice"),
        ("InvalidMetadata", ValueError, "Invalid metadata"),
        ("NoSuchMiscData", ValueError, "No such misc data"),
        ("Unknown", OSError, "Unknown error"),
    ],
)
def test_acquisition_error_mapping(kind, exception, message):
    error = tarnstore._tarnstore._mapped_exception(kind, "the carried text")
    if isinstance(exception, str):
        cls = type(error)
        assert f"{cls.__module__}.{cls.__qualname__}" == exception
        assert cls.__bases__ == (Exception,)
        # Created once: the same class every time.
        assert type(tarnstore._tarnstore._mapped_exception(kind)) is cls
    else:
        assert type(error) is exception
    assert str(error) == message


# --- misc data ---------------------------------------------------------------------------------

MISC_PROPERTIES = {
    "readout_metadata": "readout_metadata",
    "pedestals_calibration": "pedestals_calibration",
    "timing_calibration": "timing_calibration",
    "adc2mv_calibration": "adc_to_mv_calibration",
}


def test_misc_data_properties(five, tmp_path):
    import gzip
    import pickle

    for file_name, prop in MISC_PROPERTIES.items():
        assert getattr(five, prop) is None
        value = {"kind": file_name, "values": [1, 2.5, None]}
        (tmp_path / "five" / file_name).write_bytes(gzip.compress(pickle.dumps(value)))
        assert getattr(five, prop) == value
        # Read again on every access.
        (tmp_path / "five" / file_name).write_bytes(gzip.compress(pickle.dumps([file_name])))
        assert getattr(five, prop) == [file_name]


def test_misc_data_failures_propagate_their_own_exceptions(five, tmp_path):
    import gzip
    import pickle

    blob = tmp_path / "five" / "readout_metadata"
    blob.write_bytes(b"")
    with pytest.raises(EOFError):
        five.readout_metadata
    blob.write_bytes(b"not gzip at all")
    with pytest.raises(gzip.BadGzipFile):
        five.readout_metadata
    blob.write_bytes(gzip.compress(b"\x80\x05garbage"))
    with pytest.raises(pickle.UnpicklingError):
        five.readout_metadata
    blob.unlink()
    blob.mkdir()
    with pytest.raises(OSError, match=r"^Could not read acquisition: Is a directory \(os error 21\)$"):
        five.readout_metadata


@pytest.mark.parametrize("kind", ODD_KINDS)
@pytest.mark.parametrize("file, readable", [("0.bin", 0), ("1.bin", 3), ("1.idx", 3)])
def test_chunk_files_that_are_not_regular_files_fail_at_once(five, tmp_path, file, readable, kind):
    make_odd(tmp_path / "five" / file, kind)

    def check():
        with pytest.raises(FileNotFoundError, match="^Invalid path$"):
            len(five)
        with pytest.raises(FileNotFoundError, match="^Invalid path$"):
            five[0]
        with pytest.raises(FileNotFoundError, match="^Invalid path$"):
            five.raw_event(readable)
        # Events of the chunks before stay readable; iteration counts first, so it ends at once.
        assert [five.raw_event(i)["pkg_num"] for i in range(readable)] == list(range(readable))
        assert [event for event in five] == []  # (list() would ask len() first)
        assert five.chunk_count == (0 if file.startswith("0") else 1)

    within_deadline(check, tmp_path)


@pytest.mark.parametrize("kind", ["symlink", "fifo"])
def test_misc_data_that_is_not_a_regular_file_fails_at_once(five, tmp_path, kind):
    import gzip
    import pickle

    blob = tmp_path / "five" / "pedestals_calibration"
    blob.write_bytes(gzip.compress(pickle.dumps({"data": [[[1.0]]]})))
    make_odd(blob, kind)

    def check():
        with pytest.raises(OSError, match=r"^Could not read acquisition: not a regular file$"):
            five.pedestals_calibration

    within_deadline(check, tmp_path)


def test_misc_data_inflating_beyond_the_limit_is_refused_in_bounded_memory(five, tmp_path):
    import subprocess
    import sys

    (tmp_path / "five" / "timing_calibration").write_bytes(gzip_bomb())
    # A process of its own, so that its peak memory is the figure to look at.
    script = """
import resource, sys, tarnstore
acq = tarnstore.Acquisition(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    acq.timing_calibration
except ValueError as e:
    print(type(e).__name__, e)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "five")], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    refusal, growth_kib = done.stdout.splitlines()
    assert refusal == (
        "InflatedSizeError misc data inflates to more than the limit of 268435456 bytes (256 MiB)"
    )
    assert int(growth_kib) < 512 * 1024


def test_public_names_and_documentation():
    assert sorted(n for n in dir(tarnstore) if not n.startswith("_")) == sorted(
        ["Acquisition", "compute_pedestals", "export_csv", "export_parquet", "is_acquisition", "list_acquisitions",
         "trust_pickles",
         "ParsingError", "MetadataError", "FullChunkError", "ExportError"]
    )
    functions = [
        (tarnstore.list_acquisitions, "(root_dir)", "List all acquisitions in a directory."),
        (tarnstore.is_acquisition, "(path)", "Check if a folder is a valid acquisition."),
        (tarnstore.Acquisition.raw_event, "($self, index)", "Fetch a raw event as `bytes`."),
        (
            tarnstore.Acquisition.parsed_event,
            "($self, index)",
            "Fetch a parsed event. Requires `tarnlink` to be installed.",
        ),
    ]
    for function, signature, doc in functions:
        assert (function.__text_signature__, function.__doc__) == (signature, doc)
    assert tarnstore.export_csv.__text_signature__ == (
        "(acq, indices, out_dir, pedestals_correction, *, progress=None, on_skip=None)")
    assert tarnstore.export_csv.__doc__.startswith("Export events to")
    properties = {
        "is_valid": "Check if the folder is a valid acquisition.",
        "path": "Get the path to the acquisition directory.",
        "name": "Get the name of the acquisition.",
        "chunk_count": "Get the number of chunks in the acquisition",
        "metadata": "Read the metadata from the acquisition.",
        "params": "Get acquisition params.",
        "readout_metadata": "Read the readout metadata from the acquisition.",
        "pedestals_calibration": "Read pedestals calibration from the acquisition.",
        "adc_to_mv_calibration": "Read ADC to mV calibration from the acquisition.",
        "timing_calibration": "Read timing calibration from the acquisition.",
    }
    assert {name: getattr(tarnstore.Acquisition, name).__doc__ for name in properties} == properties
