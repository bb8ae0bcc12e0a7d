"""tarnstore reads belmorv3 acquisitions: parsed events and CSV export."""

from __future__ import annotations

import struct

import tarnstore
from acq_files import write_acquisition

PARAMS = {"model": "belmorv3", "channels": 4, "windows": 512, "samples": 2}


def belmorv3_event(blocks: list[list[tuple[int, int, list[int]]]]) -> bytes:
    """Three header words, window blocks (channel records, each a header word with the channel
    in bits 10-11 and the window label in bits 1-9 followed by the samples shifted left by one,
    then one extra word) and one footer word."""
    words = [0xFFFF] * 3
    for block in blocks:
        for channel, label, samples in block:
            words.append((channel << 10) | (label << 1))
            words.extend(value << 1 for value in samples)
        words.append(0xFFFF)
    words.append(0xFFFF)
    return struct.pack(f">{len(words)}H", *words)


# Channels 3 and 1 read windows 511 and 0 (wrapping on the ring of 512).
EVENT = belmorv3_event([[(3, 511, [5, 6]), (1, 511, [1, 2])], [(1, 0, [3, 4]), (3, 0, [4095, 0])]])


def test_parsed_event_and_csv(tmp_path):
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "run", PARAMS, [[EVENT]]))
    assert acq[0] == {
        "data": [[], [1.0, 2.0, 3.0, 4.0], [], [5.0, 6.0, 4095.0, 0.0]],
        "window_labels": [[], [511, 0], [], [511, 0]],
        "time": [[], [0, 1, 2, 3], [], [0, 1, 2, 3]],
        "timing": None,
    }

    out = tmp_path / "out"
    out.mkdir()
    tarnstore.export_csv(acq, [0], out, False)
    assert (out / "run (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,windnum_ch3,data_ch3,time_ch3\n"
        "0,0,511,1,0,511,5,0\n"
        "0,0,511,2,1,511,6,1\n"
        "0,0,0,3,2,0,4095,2\n"
        "0,0,0,4,3,0,0,3\n"
    )
