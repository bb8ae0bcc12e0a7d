"""Writes acquisition directories byte for byte as the server's chunk writer does, and
falkenv3 events; the tests and the benchmarks (bench/) share these.

Layout: "metadata.yml"; per chunk i, "{i}.bin" (u32 1, u32 metadata length, the metadata text,
then the events back to back) and "{i}.idx" (per event: u32 offset, u32 length; little-endian).
Falkenv3 events are 16-bit big-endian words: header words, one record per window (a header
word with the channel in bits 9-10 and the window label in bits 1-8, then the samples shifted
left by one), and one footer word.
"""

from __future__ import annotations

import functools
import os
import struct
from collections.abc import Sequence
from pathlib import Path

import yaml

FALKENV3_HEADER_WORDS = 3


def metadata_text(params: dict, registers: dict | None = None) -> str:
    return yaml.safe_dump({"params": params, "registers": registers or {}}, sort_keys=False)


def write_acquisition(path: Path, params: dict, chunks: Sequence[list[bytes]] = (), registers: dict | None = None) -> Path:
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


def split_chunks(events: list[bytes], chunks: int) -> list[list[bytes]]:
    """`events` cut into `chunks` runs as even as possible (the last ones may be empty)."""
    per_chunk = -(-len(events) // chunks)
    return [events[number * per_chunk : (number + 1) * per_chunk] for number in range(chunks)]


def falkenv3_event(windows: list[tuple[int, int, list[int]]], header=(0, 0, 0), footer: int | bytes = 0) -> bytes:
    """An event of window records (channel, window label, sample values). `footer` is the
    footer word, or the bytes that stand in its place (the stop word, as the board sends it)."""
    words = list(header)
    for channel, label, samples in windows:
        words.append((channel << 9) | (label << 1))
        words.extend((value << 1) & 0x1FFF for value in samples)
    if isinstance(footer, int):
        words.append(footer)
        footer = b""
    return struct.pack(f">{len(words)}H", *words) + footer


def falkenv3_params(channels: int = 4, windows: int = 8, samples: int = 64, **extra) -> dict:
    return {"model": "falkenv3", "channels": channels, "windows": windows, "samples": samples, **extra}


ODD_KINDS = ["symlink", "fifo", "directory"]


def make_odd(path: Path, kind: str) -> None:
    """Puts a symbolic link, FIFO or directory where the regular file `path` is expected; a link
    points at the old content (moved to "<name>.target"), so following it finds valid bytes."""
    target = path.with_name(path.name + ".target")
    if path.exists():
        path.rename(target)
    if kind == "symlink":
        path.symlink_to(target)
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()


def release_fifos(root: Path) -> None:
    """Lets a call blocked in opening a FIFO under `root` through, by opening it from the other side."""
    for fifo in (p for p in root.rglob("*") if p.is_fifo()):
        for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
            try:
                os.close(os.open(fifo, flags))
            except OSError:
                pass


_WATCHDOG = """
import os, stat, sys, time
root, seconds = sys.argv[1], float(sys.argv[2])
time.sleep(seconds)
print("released", flush=True)
while True:
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            try:
                if stat.S_ISFIFO(os.lstat(path).st_mode):
                    for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
                        try:
                            os.close(os.open(path, flags))
                        except OSError:
                            pass
            except OSError:
                pass
    time.sleep(0.05)
"""


def within_deadline(call, root: Path, seconds: float = 10.0):
    """`call()`'s result, failing the test when it blocks for longer than `seconds` on a FIFO
    under `root`. The blocked call may hold the interpreter lock, so another process watches
    and lets it through by opening the FIFO from the other side."""
    import subprocess
    import sys

    import pytest

    watchdog = subprocess.Popen([sys.executable, "-c", _WATCHDOG, str(root), str(seconds)], stdout=subprocess.PIPE, text=True)
    try:
        result = call()
    finally:
        watchdog.kill()
        released = watchdog.communicate()[0]
    if released:
        pytest.fail(f"blocked for more than {seconds} s on a file under {root}")
    return result


@functools.cache
def gzip_bomb() -> bytes:
    """About 1 MB of gzip (17 members of 64 MiB of zeros) that inflates to 1088 MiB."""
    import gzip

    return gzip.compress(bytes(64 << 20), compresslevel=9) * 17
