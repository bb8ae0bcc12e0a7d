"""Writes the belmorv3 seeds of the fuzz_parse corpus (run from anywhere)."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from make_parse_seed import parse_seed  # noqa: E402


def belmorv3_event(blocks, header_words=3, footer_words=1, extra_words=1) -> bytes:
    """`blocks` of (channel, label, samples) records: a header word with the channel in bits
    10-11 and the label in bits 1-9, then the samples shifted left by one; `extra_words` end
    each block. The stored footer is `footer_words` long (n_footer_words - 1)."""
    words = [0] * header_words
    for block in blocks:
        for channel, label, samples in block:
            words.append((channel << 10) | (label << 1))
            words.extend(value << 1 for value in samples)
        words.extend([0] * extra_words)
    words.extend([0] * footer_words)
    return b"".join(word.to_bytes(2, "big") for word in words)


def full_blocks(channels, windows, samples, first_label=0, ring=512):
    return [[(c, (first_label + w) % ring, [(31 * c + 7 * w + s) % 4096 for s in range(samples)])
             for c in reversed(range(channels))] for w in range(windows)]


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    seeds = {
        "belmorv3_four_channels": parse_seed("belmorv3", 4, 512, 8, {}, belmorv3_event(full_blocks(4, 2, 8, 511))),
        "belmorv3_two_of_four": parse_seed("belmorv3", 4, 64, 4, {}, belmorv3_event(full_blocks(2, 3, 4))),
        # (4, 1) and (1, 3) give one length; the header leaves room for blocks of one channel only.
        "belmorv3_passed_over": parse_seed(
            "belmorv3", 4, 8, 1, {"n_event_headers": 5},
            belmorv3_event([[(3, 1, [7])], [(1, 2, [9])]], header_words=5, footer_words=2)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
