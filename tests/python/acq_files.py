"""Writes acquisition directories byte for byte as the server's chunk writer does.

Layout: "metadata.yml"; per chunk i, "{i}.bin" (u32 1, u32 metadata length, the metadata text,
then the events back to back) and "{i}.idx" (per event: u32 offset, u32 length; little-endian).
Falkenv3 events are 16-bit big-endian words: header words, one record per window (a header
word with the channel in bits 9-10 and the window label in bits 1-8, then the samples shifted
left by one), and one footer word.
"""

from __future__ import annotations

import struct
from pathlib import Path

import yaml

FALKENV3_HEADER_WORDS = 3


def metadata_text(params: dict, registers: dict | None = None) -> str:
    return yaml.safe_dump({"params": params, "registers": registers or {}}, sort_keys=False)


def write_acquisition(path: Path, params: dict, chunks: list[list[bytes]] = (), registers: dict | None = None) -> Path:
    """A complete acquisition: metadata.yml and the given chunks of events."""
    path.mkdir(parents=True)
    text = metadata_text(params, registers)
    (path / "metadata.yml").write_text(text)
    for number, events in enumerate(chunks):
        write_chunk(path, number, events, text.encode())
    return path


def write_chunk(path: Path, number: int, events: list[bytes], metadata: bytes = b"", preallocate: int = 0) -> None:
    """Chunk `number` holding `events`; `preallocate` pads the data file with zeros up to that
    size, as a writer that was killed before finalizing leaves it."""
    data = bytearray(struct.pack("<II", 1, len(metadata)) + metadata)
    index = bytearray()
    for event in events:
        index += struct.pack("<II", len(data), len(event))
        data += event
    if len(data) < preallocate:
        data += bytes(preallocate - len(data))
    (path / f"{number}.bin").write_bytes(bytes(data))
    (path / f"{number}.idx").write_bytes(bytes(index))


def falkenv3_event(windows: list[tuple[int, int, list[int]]], header=(0, 0, 0), footer: int = 0) -> bytes:
    """An event of window records (channel, window label, sample values)."""
    words = list(header)
    for channel, label, samples in windows:
        words.append((channel << 9) | (label << 1))
        words.extend((value << 1) & 0x1FFF for value in samples)
    words.append(footer)
    return struct.pack(f">{len(words)}H", *words)


def falkenv3_params(channels: int = 4, windows: int = 8, samples: int = 64, **extra) -> dict:
    return {"model": "falkenv3", "channels": channels, "windows": windows, "samples": samples, **extra}
