"""A jastel96 acquisition read end to end through tarnstore: parsed events and CSV export."""

from __future__ import annotations

import struct

import pytest

import tarnstore
from acq_files import write_acquisition

# Six chips of two channels each; the record always has 96 channel slots.
PARAMS = {"model": "jastel96", "channels": 12, "windows": 2, "samples": 2, "num_chips": 6}


def jastel96_event(chips: list[tuple[int, list[tuple[int, int, list[int]]]]]) -> bytes:
    """Per chip (chip byte, records): the chip byte, per record (chip-local channel, start window,
    values) the little-endian words of its header, its samples stored inverted and one footer
    word, then three chip footer bytes; two event footer bytes at the end."""
    out = b""
    for chip_byte, records in chips:
        words = []
        for channel, start, values in records:
            words += [channel << 8 | start, *(~v & 0xFFFF for v in values), 0xA5A5]
        out += bytes([chip_byte]) + struct.pack(f"<{len(words)}H", *words) + b"\xcc" * 3
    return out + b"\xdd\xdd"


def event(value: int) -> bytes:
    # Chip byte 0x45 names chip 5 (channels 10 and 11), 0x80 chip 0 (channels 0 and 1).
    return jastel96_event([
        (0x45, [(1, 1, [value + 110, value + 111, value + 112, value + 113]), (0, 1, [value + 100, 1, 2, 3])]),
        (0x80, [(0, 1, [value, value + 1, value + 2, value + 3]), (1, 1, [1023, 0, 512, 7])]),
    ])


@pytest.fixture
def acq(tmp_path):
    return tarnstore.Acquisition(write_acquisition(tmp_path / "ja", PARAMS, [[event(0), event(10)[:-2], event(20)]]))


def test_parsed_event(acq):
    parsed = acq[2]
    assert set(parsed) == {"data", "window_labels", "time", "timing"}
    assert parsed["timing"] is None
    filled = {0: [20, 21, 22, 23], 1: [1023, 0, 512, 7], 10: [120, 1, 2, 3], 11: [130, 131, 132, 133]}
    for field in ("data", "window_labels", "time"):
        assert len(parsed[field]) == 96
    for c in range(96):
        assert parsed["data"][c] == [float(v) for v in filled.get(c, [])]
        assert parsed["window_labels"][c] == ([1, 0] if c in filled else [])
        assert parsed["time"][c] == ([0, 1, 2, 3] if c in filled else [])
    with pytest.raises(Exception, match="^Failed to parse event: unexpected length of data$"):
        acq[1]


def test_csv_export(acq, tmp_path):
    tarnstore.export_csv(acq, [1, 0], tmp_path, False)
    # The event of the wrong length is left out.
    assert (tmp_path / "ja (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1,"
        "windnum_ch10,data_ch10,time_ch10,windnum_ch11,data_ch11,time_ch11\n"
        "0,0,1,0,0,1,1023,0,1,100,0,1,110,0\n"
        "0,0,1,1,1,1,0,1,1,1,1,1,111,1\n"
        "0,0,0,2,2,0,512,2,0,2,2,0,112,2\n"
        "0,0,0,3,3,0,7,3,0,3,3,0,113,3\n"
    )
