"""Synthetic falkenv3 acquisitions for the tarnstore benchmarks, written in the server's
on-disk format by the tests' writer (tests/python/acq_files.py).

Every event reads `windows` consecutive windows of each of `channels` channels, starting at a
random window of the ring, with random 12-bit samples. Events repeat from a pool of distinct
ones: the cost of reading an event does not depend on its values.
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import acq_files  # noqa: E402


def params(channels: int = 4, windows: int = 8, samples: int = 64) -> dict:
    return acq_files.falkenv3_params(channels, windows, samples)


def make_events(count: int, channels: int = 4, windows: int = 8, samples: int = 64, seed: int = 1,
                pool: int = 64) -> list[bytes]:
    rng = random.Random(seed)

    def event() -> bytes:
        start = rng.randrange(windows)
        records = [
            (c, (start + w) % windows, [rng.randrange(4096) for _ in range(samples)])
            for w in range(windows)
            for c in range(channels)
        ]
        return acq_files.falkenv3_event(records)

    distinct = [event() for _ in range(min(pool, count))]
    return [distinct[i % len(distinct)] for i in range(count)]


def write_acquisition(path: Path, meta: dict, events: list[bytes], chunks: int = 1) -> Path:
    """Writes `events` split as evenly as possible into `chunks` chunks."""
    return acq_files.write_acquisition(path, meta, acq_files.split_chunks(events, chunks))
