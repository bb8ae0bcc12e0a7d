"""Synthetic falkenv3 acquisitions for the tarnstore benchmarks, written in the server's
on-disk format (metadata.yml, "{i}.bin" and "{i}.idx" per chunk).

Every event reads `windows` consecutive windows of each of `channels` channels, starting at a
random window of the ring, with random 12-bit samples.
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np
import yaml

HEADER_WORDS = 3


def params(channels: int = 4, windows: int = 8, samples: int = 64) -> dict:
    return {"model": "falkenv3", "channels": channels, "windows": windows, "samples": samples}


def make_events(count: int, channels: int = 4, windows: int = 8, samples: int = 64, seed: int = 1) -> list[bytes]:
    rng = np.random.default_rng(seed)
    record = samples + 1
    words = np.zeros((count, HEADER_WORDS + windows * channels * record + 1), dtype=">u2")
    starts = rng.integers(0, windows, size=count)
    body = words[:, HEADER_WORDS:-1].reshape(count, windows, channels, record)
    labels = (starts[:, None] + np.arange(windows)[None, :]) % windows
    body[:, :, :, 0] = (np.arange(channels)[None, None, :] << 9) | (labels[:, :, None] << 1)
    body[:, :, :, 1:] = rng.integers(0, 4096, size=(count, windows, channels, samples)) << 1
    return [row.tobytes() for row in words]


def write_acquisition(path: Path, meta: dict, events: list[bytes], chunks: int = 1) -> Path:
    """Writes `events` split as evenly as possible into `chunks` chunks."""
    path.mkdir(parents=True)
    text = yaml.safe_dump({"params": meta, "registers": {}}, sort_keys=False)
    (path / "metadata.yml").write_text(text)
    header = struct.pack("<II", 1, len(text.encode())) + text.encode()
    per_chunk = -(-len(events) // chunks)
    for number in range(chunks):
        part = events[number * per_chunk : (number + 1) * per_chunk]
        offsets = np.cumsum([len(header)] + [len(e) for e in part[:-1]]) if part else np.zeros(0)
        index = np.stack([offsets, [len(e) for e in part]], axis=1).astype("<u4") if part else np.zeros((0, 2), "<u4")
        (path / f"{number}.bin").write_bytes(header + b"".join(part))
        (path / f"{number}.idx").write_bytes(index.tobytes())
    return path
