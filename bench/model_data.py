"""Synthetic events of every board model with a parser, for the tarnstore benchmarks.

Each encoder is written from the model's stored layout and builds events of about 4 KB with
random 12-bit (10-bit for the inverted formats) samples. `MODELS` maps each model string to
its acquisition params and encoder; `make_events(model, count)` builds `count` events from a
pool of distinct ones (the parse cost does not depend on the values).
"""

from __future__ import annotations

import random
import struct
import sys
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import acq_files  # noqa: E402


def be(words) -> bytes:
    return struct.pack(f">{len(words)}H", *words)


def le(words) -> bytes:
    return struct.pack(f"<{len(words)}H", *words)


def samples(rng: random.Random, count: int, bits: int = 12, low: int = 0) -> list[int]:
    return [rng.randrange(low, 1 << bits) for _ in range(count)]


# -- big-endian window formats -------------------------------------------------------------

def falkenv3(rng, p) -> bytes:
    """3 header words; per window and channel a header (channel << 9 | label << 1) and the
    samples shifted left by one; one footer word (the tests' encoder)."""
    start = rng.randrange(p["windows"])
    records = [
        (c, (start + w) % p["windows"], samples(rng, p["samples"])) for w in range(8) for c in range(p["channels"])
    ]
    return acq_files.falkenv3_event(records)


def falkenv3s(rng, p) -> bytes:
    """3 header words; 8 window blocks of one record per channel (header channel << 8 |
    label, then the samples); one footer word. The length tells the channel and window count."""
    words = [0, 0, 0]
    start = rng.randrange(p["windows"])
    for w in range(8):
        for c in range(p["channels"]):
            words.append((c << 8) | ((start + w) % p["windows"]))
            words += samples(rng, p["samples"])
    return be(words + [0])


def belmorv3(rng, p) -> bytes:
    """3 header words; 8 window blocks of one record per channel (header channel << 10 |
    label << 1, samples shifted left by one) and one extra word; one stored footer word."""
    words = [0, 0, 0]
    start = rng.randrange(p["windows"])
    for w in range(8):
        for c in range(p["channels"]):
            words.append((c << 10) | (((start + w) % p["windows"]) << 1))
            words += [v << 1 for v in samples(rng, p["samples"])]
        words.append(0)
    return be(words + [0])


def corvix(rng, p) -> bytes:
    """Per chip a block of 3 header words (chip << 12 first) and windows of one header
    (local channel << 8 | label) and the samples, the blocks separated by 0xFFFF; one last word."""
    per_chip = p["channels"] // p["num_chips"]
    blocks = []
    start = rng.randrange(p["windows"] - 8)
    for chip in range(p["num_chips"]):
        words = [chip << 12, 0, 0]
        for w in range(8):
            for local in range(per_chip):
                words.append((local << 8) | (start + w))
                words += samples(rng, p["samples"])
        blocks.append(words)
    out = blocks[0]
    for block in blocks[1:]:
        out = out + [0xFFFF] + block
    return be(out + [0])


def gralionv1(rng, p) -> bytes:
    """One package per channel and window: channel, timing high and low halves, label, the
    samples (never zero, so no package is skipped) and the stop word 0xFA5A."""
    words = []
    stamp = rng.randrange(1 << 20)
    start = rng.randrange(p["windows"])
    for w in range(16):
        for c in range(p["channels"]):
            words += [c, (stamp >> 12) & 0xFFF, stamp & 0xFFF, (start + w) % p["windows"]]
            words += samples(rng, p["samples"], low=1)
            words.append(0xFA5A)
    return be(words)


def hestra(rng, p) -> bytes:
    """Per chip a chunk: chip index and 6 more header words, four window records (label,
    local channel, samples), one footer word and one spare word."""
    words = []
    for chip in range(p["channels"] // 4):
        words += [chip] + [0] * 6
        label = rng.randrange(p["windows"])
        for local in range(4):
            words += [label, local] + samples(rng, p["samples"])
        words += [0, 0]
    return be(words)


# -- little-endian formats with inverted samples -------------------------------------------

def inverted(values) -> list[int]:
    return [~v & 0xFFFF for v in values]


def ivorel16(rng, p) -> bytes:
    """A header byte; per channel a record (header channel << 8 | start window, the samples of
    every window, inverted, one footer word); two footer bytes."""
    words = []
    for c in range(p["channels"]):
        words.append((c << 8) | rng.randrange(p["windows"]))
        words += inverted(samples(rng, p["windows"] * p["samples"], bits=10))
        words.append(0)
    return b"\x00" + le(words) + b"\x00\x00"


def jastel96(rng, p) -> bytes:
    """Per chip a block: chip byte, one record per channel of the chip as ivorel16's, three
    footer bytes; two event footer bytes."""
    per_chip = p["channels"] // p["num_chips"]
    out = b""
    for chip in range(p["num_chips"]):
        words = []
        for local in range(per_chip):
            words.append((local << 8) | rng.randrange(p["windows"]))
            words += inverted(samples(rng, p["windows"] * p["samples"], bits=10))
            words.append(0)
        out += bytes([chip]) + le(words) + b"\x00\x00\x00"
    return out + b"\x00\x00"


Encoder = Callable[[random.Random, dict], bytes]

MODELS: dict[str, tuple[dict, Encoder]] = {
    "falkenv3": ({"channels": 4, "windows": 256, "samples": 64}, falkenv3),
    "dunmerev2": ({"channels": 4, "windows": 256, "samples": 64}, falkenv3),
    "falkenv3s": ({"channels": 4, "windows": 256, "samples": 64}, falkenv3s),
    "belmorv3": ({"channels": 4, "windows": 512, "samples": 64}, belmorv3),
    "corvix_dunmere": ({"channels": 4, "windows": 256, "samples": 64, "num_chips": 2}, corvix),
    "corvix_falken": ({"channels": 4, "windows": 256, "samples": 64, "num_chips": 2}, corvix),
    "gralionv1_evalr2": ({"channels": 4, "windows": 64, "samples": 32}, gralionv1),
    "hestra": ({"channels": 32, "windows": 256, "samples": 64}, hestra),
    "ivorel16": ({"channels": 16, "windows": 4, "samples": 32}, ivorel16),
    "jastel96": ({"channels": 96, "windows": 2, "samples": 8, "num_chips": 6}, jastel96),
}


def params(model: str) -> dict:
    return {"model": model, **MODELS[model][0]}


def make_events(model: str, count: int, pool: int = 64, seed: int = 1) -> list[bytes]:
    shape, encode = MODELS[model]
    rng = random.Random(seed)
    distinct = [encode(rng, shape) for _ in range(min(pool, count))]
    return [distinct[i % len(distinct)] for i in range(count)]
