"""Baseline for the tarnstore benchmarks: a straightforward reader of falkenv3 acquisitions
written in Python with NumPy, producing the same event dictionaries as tarnstore.

Chunk files are memory-mapped once when the reader is made; each event is decoded with
vectorised NumPy operations and its lists are built with ``tolist``.
"""

from __future__ import annotations

import mmap
from pathlib import Path

import numpy as np
import yaml


class NumpyAcquisition:
    def __init__(self, path: str | Path):
        self.path = Path(path)
        meta = yaml.safe_load((self.path / "metadata.yml").read_text())
        p = meta["params"]
        self.channels, self.windows, self.samples = p["channels"], p["windows"], p["samples"]
        self.chanmask, self.chan_shift = p.get("chanmask", 1536), p.get("chan_shift", 9)
        self.windmask, self.databitmask = p.get("windmask", 510), p.get("databitmask", 8191)
        self.n_last_bits, self.n_event_headers = p.get("n_last_bits", 1), p.get("n_event_headers", 3)
        self.n_footers, self.n_window_headers = p.get("n_footers", 2), p.get("n_window_headers", 1)
        self._chunks = []
        number = 0
        while (self.path / f"{number}.bin").exists() and (self.path / f"{number}.idx").exists():
            index = np.fromfile(self.path / f"{number}.idx", dtype="<u4")
            index = index[: len(index) // 2 * 2].reshape(-1, 2)
            with open(self.path / f"{number}.bin", "rb") as f:
                data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            self._chunks.append((index, data))
            number += 1
        self._starts = np.cumsum([0] + [len(index) for index, _ in self._chunks])

    def __len__(self) -> int:
        return int(self._starts[-1])

    def raw(self, i: int) -> bytes:
        chunk = int(np.searchsorted(self._starts, i, side="right")) - 1
        index, data = self._chunks[chunk]
        offset, length = index[i - self._starts[chunk]]
        return data[offset : offset + length]

    def parse(self, raw: bytes) -> dict:
        words = np.frombuffer(raw, dtype=">u2")
        record = self.samples + self.n_window_headers
        count = (len(words) - (self.n_footers - 1) - self.n_event_headers) // record
        records = words[self.n_event_headers : self.n_event_headers + count * record].reshape(count, record)
        heads = records[:, 0]
        channel_of = (heads & self.chanmask) >> self.chan_shift
        labels = (heads & self.windmask) >> self.n_last_bits
        values = ((records[:, 1:] & self.databitmask) >> self.n_last_bits).astype(np.float32)
        active = np.unique(channel_of[: min(self.channels, count)])
        order = len(active)
        data = [[] for _ in range(self.channels)]
        window_labels = [[] for _ in range(self.channels)]
        time = [[] for _ in range(self.channels)]
        positions = np.arange(self.samples)
        for k, c in enumerate(active.tolist()):
            own = labels[k::order].astype(np.int64)
            data[c] = values[k::order].ravel().tolist()
            window_labels[c] = own.tolist()
            ring = (own - own[0]) % self.windows
            time[c] = ((ring[:, None] * self.samples + positions) & 0xFFFF).ravel().tolist()
        return {"data": data, "window_labels": window_labels, "time": time, "timing": None}

    def __getitem__(self, i: int) -> dict:
        return self.parse(self.raw(i))

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]
