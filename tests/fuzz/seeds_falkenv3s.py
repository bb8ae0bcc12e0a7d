"""Writes the falkenv3s seeds of the fuzz_parse corpus (run from anywhere)."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from make_parse_seed import parse_seed  # noqa: E402


def falkenv3s_event(blocks, header_words=3, footer_words=1, extra_words=0) -> bytes:
    """`blocks` of (channel, label, samples) records: a header word with the channel in bits
    8-9 and the label in bits 0-7, then the sample words; `extra_words` end each block."""
    words = [0] * header_words
    for block in blocks:
        for channel, label, samples in block:
            words.append((channel << 8) | label)
            words.extend(samples)
        words.extend([0] * extra_words)
    words.extend([0] * footer_words)
    return b"".join(word.to_bytes(2, "big") for word in words)


def full_blocks(channels, windows, samples):
    return [[(c, w, [(31 * c + 7 * w + s) % 8192 for s in range(samples)]) for c in range(channels)]
            for w in range(windows)]


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    seeds = {
        # (4, 1), (2, 2) and (1, 4) give one length; four channels win.
        "falkenv3s_four_channels": parse_seed("falkenv3s", 4, 256, 8, {}, falkenv3s_event(full_blocks(4, 1, 8))),
        # Three channels of four configured, records out of channel order.
        "falkenv3s_three_of_four": parse_seed(
            "falkenv3s", 4, 16, 3, {},
            falkenv3s_event([[(2, 5, [1, 2, 3]), (0, 5, [4, 5, 6]), (1, 5, [7, 8, 9])]])),
        "falkenv3s_block_words": parse_seed(
            "falkenv3s", 2, 64, 4,
            {"n_window_headers": 1, "n_window_footers": 1, "n_last_bits": 1, "n_event_headers": 2},
            falkenv3s_event(full_blocks(2, 5, 4), header_words=2, extra_words=1)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
