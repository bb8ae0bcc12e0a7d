"""Writes the jastel96 seeds of the fuzz_parse corpus.

A jastel96 event: chip blocks, then footer bytes. A chip block is a chip byte (index in the
low six bits) and further header bytes, one record per channel of the chip in 16-bit
little-endian words (a header word with the chip-local channel in the high byte and the start
window in the low byte, extra header words, the samples of every window stored inverted,
footer words), then footer bytes.
"""

from __future__ import annotations

from pathlib import Path

from make_parse_seed import parse_seed


def jastel96_event(chips, windows, samples, chip_head=1, chip_foot=3, window_headers=1, window_footers=1,
                   event_foot=2) -> bytes:
    """`chips` is a list of (chip byte, [(record header word, first sample value), ...])."""
    out = b""
    for chip_byte, records in chips:
        words = []
        for header, first in records:
            words.append(header)
            words.extend([0x5A5A] * (window_headers - 1))
            words.extend(~(first + i) & 0xFFFF for i in range(windows * samples))
            words.extend([0xA5A5] * window_footers)
        out += bytes([chip_byte] + [0xEE] * (chip_head - 1))
        out += b"".join(word.to_bytes(2, "little") for word in words) + bytes([0xCC] * chip_foot)
    return out + bytes([0xDD] * event_foot)


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    full_board = [(chip, [(c << 8 | c % 2, 100 * chip + c) for c in range(16)]) for chip in range(6)]
    seeds = {
        "jastel96_full_board": parse_seed("jastel96", 96, 2, 4, {}, jastel96_event(full_board, 2, 4)),
        "jastel96_two_per_chip": parse_seed(
            "jastel96", 12, 4, 2, {},
            jastel96_event([(0x45, [(0x0103, 1), (0x0000, 50)]), (0x80, [(0x0002, 9), (0x0101, 700)])], 4, 2)),
        "jastel96_layout_and_masks": parse_seed(
            "jastel96", 9, 2, 2,
            {"num_chips": 3, "n_chip_headers": 3, "n_chip_footers": 1, "n_window_headers": 2,
             "n_window_footers": 0, "n_event_footers": 4, "chanmask": 0x00F0, "chan_shift": 4,
             "windmask": 0x000F},
            jastel96_event([(0x02, [(0x0013, 5), (0x0006, 6), (0x0021, 7)])], 2, 2, chip_head=3, chip_foot=1,
                           window_headers=2, window_footers=0, event_foot=4)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
