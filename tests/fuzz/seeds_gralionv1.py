"""Writes the gralionv1 seeds of the fuzz_parse corpus (run it from anywhere)."""

from __future__ import annotations

import struct
from pathlib import Path

from make_parse_seed import parse_seed


def package(channel: int, label: int, timing: int, samples: list[int], package_len: int, stop: int = 0xFA5A) -> bytes:
    """Channel word, the timing's 12-bit halves, label word, samples, filler, stop word."""
    words = [channel, (timing >> 12) & 0xFFF, timing & 0xFFF, label, *samples]
    words += [0x0BAD] * (package_len - 1 - len(words))
    words.append(stop)
    return struct.pack(f">{len(words)}H", *words)


def event(channels: int, labels: list[int], samples: int, package_len: int, stop: int = 0xFA5A) -> bytes:
    out = b""
    for m, label in enumerate(labels):
        for c in range(channels):
            values = [(17 * c + 5 * m + s) % 4096 + 1 for s in range(samples)]
            out += package(c, label, 4096 * m + c, values, package_len, stop)
    return out


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    seeds = {
        # Defaults: 32 samples in 37-word packages, labels wrapping on the ring.
        "gralionv1_defaults_wrap": parse_seed("gralionv1_evalr2", 2, 64, 32, {}, event(2, [62, 63, 0], 32, 37)),
        # Small packages with filler words, another stop word, masks and a large timing shift.
        "gralionv1_small_keys": parse_seed(
            "gralionv1_evalr2", 3, 16, 4,
            {"package_len": 10, "stop_word": "1234", "chanmask": 3, "abs_wind_mask": 15, "timing_shift": 40},
            event(3, [5, 7, 7, 2], 4, 10, 0x1234)),
        # A short run between two packages and a package without data.
        "gralionv1_dropped_runs": parse_seed(
            "gralionv1_evalr2", 2, 64, 4, {"package_len": 9},
            package(0, 1, 1, [1, 2, 3, 4], 9) + package(1, 2, 2, [5, 6, 7], 8) + package(1, 3, 3, [0, 0, 7, 8], 9)
            + package(1, 4, 4, [9, 9, 9, 9], 9)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
