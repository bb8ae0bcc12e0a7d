"""A hestra acquisition read end to end through tarnstore: parsed events and CSV export."""

from __future__ import annotations

import struct

import pytest

import tarnstore
from acq_files import write_acquisition

SAMPLES = 2


def hestra_event(chunks: list[tuple[int, list[tuple[int, int, list[int]]]]]) -> bytes:
    """Chip chunks (chip index, four records of (label, chip-local channel, values)) in the
    default layout: 7 chip header words, records of 2 + SAMPLES words, then two words that are
    not interpreted (the footer word and the word after it make up the chunk's 7 + 4 * w + 1 + 1
    words)."""
    words = []
    for chip, records in chunks:
        words += [chip] + [0] * 6
        for label, local, values in records:
            words += [label, local] + values
        words += [0] * 2
    return struct.pack(f">{len(words)}H", *words)


def event(value: int) -> bytes:
    # Chip 1 (global channels 4 to 7): channels 4 and 5 read window 7, then 0 (wrapping on the
    # ring of 8).
    return hestra_event([(1, [(7, 0, [value, value + 1]), (7, 1, [value + 2, 65535]),
                              (0, 0, [value + 4, value + 5]), (0, 1, [value + 6, value + 7])])])


def test_hestra_events_parse_and_export(tmp_path):
    params = {"model": "hestra", "channels": 6, "windows": 8, "samples": SAMPLES}
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [[event(0), event(10)]]))
    assert acq[1] == {
        "data": [[], [], [], [], [10.0, 11.0, 14.0, 15.0], [12.0, 65535.0, 16.0, 17.0]],
        "window_labels": [[], [], [], [], [7, 0], [7, 0]],
        "time": [[], [], [], [], [0, 1, 2, 3], [0, 1, 2, 3]],
        "timing": None,
    }

    out = tmp_path / "out"
    out.mkdir()
    tarnstore.export_csv(acq, [1], out, False)
    assert (out / "run (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch4,data_ch4,time_ch4,windnum_ch5,data_ch5,time_ch5\n"
        "0,0,7,10,0,7,12,0\n"
        "0,0,7,11,1,7,65535,1\n"
        "0,0,0,14,2,0,16,2\n"
        "0,0,0,15,3,0,17,3\n"
    )


def test_a_hestra_chip_beyond_the_channels_fails_with_its_kind(tmp_path):
    params = {"model": "hestra", "channels": 4, "windows": 8, "samples": SAMPLES}
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", params, [[event(0)]]))
    with pytest.raises(Exception, match="^Failed to parse event: invalid channel number$"):
        acq[0]
