"""tarnstore reads falkenv3s acquisitions: parsed events and CSV export."""

from __future__ import annotations

import struct

import tarnstore
from acq_files import write_acquisition

PARAMS = {"model": "falkenv3s", "channels": 4, "windows": 8, "samples": 2}


def falkenv3s_event(blocks: list[list[tuple[int, int, list[int]]]]) -> bytes:
    """Three header words, window blocks of channel records (header word with the channel in
    bits 8-9 and the window label in bits 0-7, then the samples) and one footer word."""
    words = [0xFFFF] * 3
    for block in blocks:
        for channel, label, samples in block:
            words.append((channel << 8) | label)
            words.extend(samples)
    words.append(0xFFFF)
    return struct.pack(f">{len(words)}H", *words)


# Two channels read windows 7 and 0. Four records fit four channels of one window as well as
# two of two; the largest channel count wins, so the record has four slots.
EVENT = falkenv3s_event([[(1, 7, [5, 6]), (0, 7, [1, 2])], [(0, 0, [3, 4]), (1, 0, [7, 8])]])
# Three records fit three channels of one window only: the record has three slots.
THREE = falkenv3s_event([[(2, 1, [9, 10]), (0, 1, [11, 12]), (2, 2, [13, 14])]])


def test_parsed_events_and_csv(tmp_path):
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [[EVENT, THREE]]))
    assert acq[0] == {
        "data": [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0], [], []],
        "window_labels": [[7, 0], [7, 0], [], []],
        "time": [[0, 1, 2, 3], [0, 1, 2, 3], [], []],
        "timing": None,
    }
    assert acq[1] == {
        "data": [[11.0, 12.0], [], [9.0, 10.0, 13.0, 14.0]],
        "window_labels": [[1], [], [1, 2]],
        "time": [[0, 1], [], [0, 1, 2, 3]],
        "timing": None,
    }

    out = tmp_path / "out"
    out.mkdir()
    tarnstore.export_csv(acq, [0, 1], out, False)
    assert (out / "run (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1,windnum_ch2,data_ch2,time_ch2\n"
        "0,0,7,1,0,7,5,0,,,\n"
        "0,0,7,2,1,7,6,1,,,\n"
        "0,0,0,3,2,0,7,2,,,\n"
        "0,0,0,4,3,0,8,3,,,\n"
        "0,1,1,11,0,,,,1,9,0\n"
        "0,1,1,12,1,,,,1,10,1\n"
        "0,1,,,,,,,2,13,2\n"
        "0,1,,,,,,,2,14,3\n"
    )
