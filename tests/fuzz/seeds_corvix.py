"""Writes the corvix seeds of the fuzz_parse corpus (corpus/fuzz_parse/corvix_*).

A corvix event is 16-bit big-endian words: chip blocks separated by the chip stop word, each
a chip header (chip number in the top 4 bits of its first word) and whole windows (a header
word with the chip-local channel in bits 8-9 and the label in bits 0-7, spare header words,
then the samples), followed by one word that is not interpreted.
"""

from __future__ import annotations

from pathlib import Path

from make_parse_seed import parse_seed


def corvix_event(chips, chip_headers=3, window_headers=1, stop_word=0xFFFF, last_word=0):
    """`chips` is a list of (chip number, [(local channel, label, [values])])."""
    words = []
    for i, (number, windows) in enumerate(chips):
        if i:
            words.append(stop_word)
        words.extend([(number << 12) | 0x0ABC] + [0x1230 + h for h in range(1, chip_headers)])
        for local, label, values in windows:
            words.append(0x0400 | (local << 8) | label)
            words.extend([0x2222] * (window_headers - 1))
            words.extend(0x7000 | v for v in values)
    words.append(last_word)
    return b"".join(w.to_bytes(2, "big") for w in words)


def seeds() -> dict[str, bytes]:
    two_chips = [(0, [(1, 7, [1, 2, 3, 4]), (0, 8, [5, 6, 7, 8])]), (1, [(0, 3, [9, 10, 11, 12])])]
    return {
        "corvix_two_chips": parse_seed("corvix_dunmere", 4, 256, 4, {}, corvix_event(two_chips)),
        "corvix_falken_header_only_block": parse_seed(
            "corvix_falken", 4, 8, 2, {}, corvix_event([(1, []), (0, [(1, 7, [1, 2]), (1, 0, [3, 4])])], last_word=0xFFFF)),
        "corvix_four_chips_custom_layout": parse_seed(
            "corvix_dunmere", 8, 16, 2,
            {"num_chips": 4, "n_chip_headers": 1, "n_window_headers": 2, "chip_stop_word": 0x5555},
            corvix_event([(3, [(1, 4, [10, 11])]), (2, [(0, 5, [12, 13])])], chip_headers=1, window_headers=2,
                         stop_word=0x5555)),
    }


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    for name, data in seeds().items():
        (corpus / name).write_bytes(data)
