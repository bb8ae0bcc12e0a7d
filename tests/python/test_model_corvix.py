"""A corvix acquisition read end to end through tarnstore: parsed events and CSV export."""

from __future__ import annotations

import struct

import pytest

import tarnstore
from acq_files import write_acquisition


def corvix_event(chips: list[tuple[int, list[tuple[int, int, list[int]]]]]) -> bytes:
    """Chip blocks (chip number, windows of (chip-local channel, label, values)) in the default
    layout: three chip header words, one window header word, the chip stop word 0xFFFF between
    blocks and one final word."""
    words = []
    for i, (chip, windows) in enumerate(chips):
        if i:
            words.append(0xFFFF)
        words += [chip << 12, 0, 0]
        for local, label, values in windows:
            words.append((local << 8) | label)
            words += values
    words.append(0)
    return struct.pack(f">{len(words)}H", *words)


def event(value: int) -> bytes:
    # Chip 0's channel 1 and chip 1's channel 0 (global channel 2) read windows 7 and 0,
    # wrapping on the ring of 8.
    return corvix_event([(0, [(1, 7, [value, value + 1]), (1, 0, [value + 2, value + 3])]),
                         (1, [(0, 7, [value + 100, value + 101]), (0, 0, [value + 102, 4095])])])


@pytest.mark.parametrize("model", ["corvix_dunmere", "corvix_falken"])
def test_corvix_events_parse_and_export(tmp_path, model):
    params = {"model": model, "channels": 4, "windows": 8, "samples": 2}
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [[event(0), event(10)]]))
    assert acq[1] == {
        "data": [[], [10.0, 11.0, 12.0, 13.0], [110.0, 111.0, 112.0, 4095.0], []],
        "window_labels": [[], [7, 0], [7, 0], []],
        "time": [[], [0, 1, 2, 3], [0, 1, 2, 3], []],
        "timing": None,
    }

    out = tmp_path / "out"
    out.mkdir()
    tarnstore.export_csv(acq, [0, 1], out, False)
    assert (out / "run (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,windnum_ch2,data_ch2,time_ch2\n"
        "0,0,7,0,0,7,100,0\n"
        "0,0,7,1,1,7,101,1\n"
        "0,0,0,2,2,0,102,2\n"
        "0,0,0,3,3,0,4095,3\n"
        "0,1,7,10,0,7,110,0\n"
        "0,1,7,11,1,7,111,1\n"
        "0,1,0,12,2,0,112,2\n"
        "0,1,0,13,3,0,4095,3\n"
    )


def test_a_malformed_corvix_event_fails_with_its_kind(tmp_path):
    params = {"model": "corvix_dunmere", "channels": 4, "windows": 8, "samples": 2}
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [[event(0) + b"\xff\xff"]]))
    with pytest.raises(Exception, match="^Failed to parse event: unexpected length of data$"):
        acq[0]
