"""An ivorel16 acquisition read end to end through tarnstore: parsed events and CSV export."""

from __future__ import annotations

import struct

import pytest

import tarnstore
from acq_files import write_acquisition

PARAMS = {"model": "ivorel16", "channels": 2, "windows": 4, "samples": 2, "data_mask": 0x3FF}


def ivorel16_event(records: list[tuple[int, int, list[int]]]) -> bytes:
    """A header byte, per record (channel, start window, values) the little-endian words of its
    header, its samples stored inverted and one footer word, then two footer bytes."""
    words = []
    for channel, start, values in records:
        words += [channel << 8 | start, *(~v & 0xFFFF for v in values), 0xA5A5]
    return b"\xee" + struct.pack(f"<{len(words)}H", *words) + b"\xdd\xdd"


def event(value: int) -> bytes:
    # Channel 1's record comes first; both run over the whole ring of 4 from window 3.
    return ivorel16_event([(1, 3, list(range(value + 100, value + 108))), (0, 3, list(range(value, value + 8)))])


@pytest.fixture
def acq(tmp_path):
    return tarnstore.Acquisition(write_acquisition(tmp_path / "iv", PARAMS, [[event(0), event(10)[:-1], event(20)]]))


def test_parsed_event(acq):
    assert acq[2] == {
        "data": [[float(v) for v in range(20, 28)], [float(v) for v in range(120, 128)]],
        "window_labels": [[3, 0, 1, 2], [3, 0, 1, 2]],
        "time": [list(range(8)), list(range(8))],
        "timing": None,
    }
    with pytest.raises(Exception, match="^Failed to parse event: unexpected length of data$"):
        acq[1]


def test_csv_export(acq, tmp_path):
    tarnstore.export_csv(acq, [2, 1], tmp_path, False)
    text = (tmp_path / "iv (chunk 0).csv").read_text()
    # The event of the wrong length is left out.
    assert text == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
        "0,0,3,20,0,3,120,0\n"
        "0,0,3,21,1,3,121,1\n"
        "0,0,0,22,2,0,122,2\n"
        "0,0,0,23,3,0,123,3\n"
        "0,0,1,24,4,1,124,4\n"
        "0,0,1,25,5,1,125,5\n"
        "0,0,2,26,6,2,126,6\n"
        "0,0,2,27,7,2,127,7\n"
    )
