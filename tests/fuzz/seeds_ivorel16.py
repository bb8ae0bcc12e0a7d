"""Writes the ivorel16 seeds of the fuzz_parse corpus.

An ivorel16 event: header bytes, one record per channel of 16-bit little-endian words (a
header word with the channel in the high byte and the start window in the low byte, extra
header words, the samples of every window stored inverted, footer words), then footer bytes.
"""

from __future__ import annotations

from pathlib import Path

from make_parse_seed import parse_seed


def ivorel16_event(records, windows, samples, head=1, foot=2, window_headers=1, window_footers=1) -> bytes:
    """`records` is a list of (header word, first sample value); values count up from it."""
    words = []
    for header, first in records:
        words.append(header)
        words.extend([0x5A5A] * (window_headers - 1))
        words.extend(~(first + i) & 0xFFFF for i in range(windows * samples))
        words.extend([0xA5A5] * window_footers)
    body = b"".join(word.to_bytes(2, "little") for word in words)
    return bytes([0xEE] * head) + body + bytes([0xDD] * foot)


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    seeds = {
        "ivorel16_four_channels": parse_seed(
            "ivorel16", 4, 4, 8, {}, ivorel16_event([(c << 8 | c, 100 * c) for c in (2, 0, 3, 1)], 4, 8)),
        "ivorel16_repeated_channel": parse_seed(
            "ivorel16", 2, 8, 2, {}, ivorel16_event([(0x0106, 7), (0x0102, 900)], 8, 2)),
        "ivorel16_layout_and_masks": parse_seed(
            "ivorel16", 3, 2, 3,
            {"n_chip_headers": 2, "n_chip_footers": 3, "n_window_headers": 2, "n_window_footers": 0,
             "chanmask": 0x0F00, "windmask": 0x003F, "data_mask": 0xFFFF},
            ivorel16_event([(0x0201, 1), (0x0000, 2), (0x0131, 3)], 2, 3, head=2, foot=3, window_headers=2,
                           window_footers=0)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
