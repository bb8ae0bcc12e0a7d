"""tarnstore reads gralionv1_evalr2 acquisitions end to end: the parsed dict with its timing
lists, and the exported CSV with a timing column."""

from __future__ import annotations

import csv
import struct

import tarnstore
from acq_files import write_acquisition

PARAMS = {"model": "gralionv1_evalr2", "channels": 2, "windows": 64, "samples": 2, "package_len": 7}


def package(channel: int, label: int, timing: int, samples: list[int]) -> bytes:
    """Channel word, the timing's 12-bit halves, label word, samples, stop word 0xFA5A."""
    words = [channel, timing >> 12, timing & 0xFFF, label, *samples, 0xFA5A]
    return struct.pack(f">{len(words)}H", *words)


def test_parsed_event_and_csv_export(tmp_path):
    # Channel 1 reads windows 63 then 0 (the ring of 64 wraps), channel 0 window 0.
    first = package(1, 63, 4098, [5, 6]) + package(0, 0, 7, [9, 10]) + package(1, 0, 4099, [7, 8])
    second = package(0, 5, 1, [1, 2])
    acq = tarnstore.Acquisition(write_acquisition(tmp_path / "gral", PARAMS, [[first, second]]))

    assert acq.parsed_event(0) == {
        "data": [[9.0, 10.0], [5.0, 6.0, 7.0, 8.0]],
        "window_labels": [[0], [63, 0]],
        # Both channels are timed from the smallest first label (0): 63 sits at window 63.
        "time": [[0, 1], [126, 127, 128, 129]],
        "timing": [[7], [4098, 4099]],
    }

    out = tmp_path / "out"
    out.mkdir()
    tarnstore.export_csv(acq, [0], str(out), False)
    with open(out / "gral (chunk 0).csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["acq_num", "evt_num", "windnum_ch0", "data_ch0", "time_ch0", "timing_ch0",
                       "windnum_ch1", "data_ch1", "time_ch1", "timing_ch1"]
    # Rows follow the time axis: channel 0's window starts it, channel 1's come later.
    assert rows[1:] == [
        ["0", "0", "0", "9", "0", "7", "", "", "", ""],
        ["0", "0", "0", "10", "1", "7", "", "", "", ""],
        ["0", "0", "", "", "", "", "63", "5", "126", "4098"],
        ["0", "0", "", "", "", "", "63", "6", "127", "4098"],
        ["0", "0", "", "", "", "", "0", "7", "128", "4099"],
        ["0", "0", "", "", "", "", "0", "8", "129", "4099"],
    ]
