"""Writes the hestra seeds of the fuzz_parse corpus (corpus/fuzz_parse/hestra_*).

A hestra event is chip chunks of 16-bit big-endian words: the chip index, the other
n_event_headers - 1 header words, four window records (label, chip-local channel, the samples,
spare header words) and filler up to the chunk size of n_event_headers + 4 * (n_window_headers
+ samples) + n_footer_words + 1 words.
"""

from __future__ import annotations

from pathlib import Path

from make_parse_seed import parse_seed


def hestra_event(chunks, samples, event_headers=7, window_headers=2, footer_words=1, trailing=b""):
    """`chunks` is a list of (chip index, [(label, local channel, [values])])."""
    size = event_headers + 4 * (window_headers + samples) + footer_words + 1
    words = []
    for chip, records in chunks:
        chunk = [chip] + [0xAAAA] * (event_headers - 1)
        for label, local, values in records:
            chunk += [label, local] + list(values) + [0xBBBB] * (window_headers - 2)
        words += chunk + [0xCCCC] * (size - len(chunk))
    return b"".join(w.to_bytes(2, "big") for w in words) + trailing


def four(chip, labels, samples):
    return (chip, [(labels[local % len(labels)], local, [100 * chip + 10 * local + s for s in range(samples)])
                   for local in range(4)])


def seeds() -> dict[str, bytes]:
    return {
        "hestra_two_chips": parse_seed("hestra", 8, 64, 8, {}, hestra_event([four(0, [3], 8), four(1, [4], 8)], 8)),
        "hestra_spare_bytes_and_wrap": parse_seed(
            "hestra", 4, 8, 2, {}, hestra_event([four(0, [7], 2), four(0, [0], 2)], 2, trailing=b"\x01\x02")),
        "hestra_small_header_wide_records": parse_seed(
            "hestra", 4, 16, 1, {"n_event_headers": 1, "n_window_headers": 3},
            hestra_event([four(0, [5, 6], 1)], 1, event_headers=1, window_headers=3)),
    }


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    for name, data in seeds().items():
        (corpus / name).write_bytes(data)
