"""Starts and stops `tarn-boardsim`, and checks the stream it sends.

The simulator prints "listening: <address>" once bound (with `serial=True`: "serial: <path>",
the pseudo-terminal to open as the port) and a "name: value" summary when it exits; `BoardSim`
reads both. `check_stream` reassembles raw datagrams and proves that the
events arrived whole, in order and without gaps. `MODELS` says what the simulator promises a
reader of each board model (`--model`); `expected_record` is the parsed record of one event and
`expected_event` the raw bytes of a falkenv3 one. The binary is $TARN_BOARDSIM if set, else
the one installed next to this interpreter, else the one on PATH.
"""

from __future__ import annotations

import select
import signal
import subprocess
from dataclasses import dataclass, field
from typing import Any

import requests

from acq_files import falkenv3_event

from tarnserve._demo import boardsim_path  # noqa: F401  (the one lookup rule, shared)

HEADER_SIZE = 16
MAX_DATAGRAM = 1500
EVENT_DATA, ANSWER = 0, 1


class BoardSim:
    """One simulator process on 127.0.0.1 with a free port. `lifetime` bounds it even if the
    test that started it never stops it."""

    def __init__(self, *args: str, lifetime: float = 120.0, verbose: bool = False, serial: bool = False):
        command = [boardsim_path(), "--board", "127.0.0.1:0", "--lifetime", str(lifetime), *args]
        if verbose:
            command.append("--verbose")
        if serial:
            command.append("--serial")
        # Without --verbose the simulator writes to standard error only when it refuses its
        # options or cannot bind, so the pipe never fills.
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=None if verbose else subprocess.PIPE, text=True
        )
        self.totals: dict[str, int] | None = None
        line = self._read_line(timeout=10.0)
        expected = "serial: " if serial else "listening: "
        if not line.startswith(expected):
            self.process.kill()
            self.process.wait()
            reason = self.process.stderr.read().strip() if self.process.stderr else ""
            self._close_pipes()
            raise RuntimeError(f"tarn-boardsim did not start: {line!r} {reason}")
        self.address = line.split(": ", 1)[1]
        # UDP: the board's port number; serial: the path of the port to open.
        self.port: Any = self.address if serial else int(self.address.rsplit(":", 1)[1])

    def _read_line(self, timeout: float) -> str:
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline().strip() if ready else ""

    def stop(self) -> dict[str, int]:
        """Stops the process (if still running) and returns its summary."""
        if self.totals is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            # Not communicate(): with a timeout it reads the pipe past the lines that
            # readline() has already buffered.
            out = self.process.stdout.read()
            self._close_pipes()
            self.totals = {k: int(v) for k, v in (line.split(": ", 1) for line in out.splitlines() if ": " in line)}
        return self.totals

    def _close_pipes(self) -> None:
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()

    def wait(self, timeout: float) -> dict[str, int]:
        """Waits for the process to exit by itself (--exit-when-done, --lifetime)."""
        self.process.wait(timeout=timeout)
        return self.stop()

    def __enter__(self) -> BoardSim:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


@dataclass(frozen=True)
class Model:
    """What the simulator promises a reader of one model's events (see `tarn-boardsim --help`)."""

    name: str
    stop_word: bytes
    sample_bits: int
    sequence_in_samples: bool  # False: the original falkenv3 layout (sequence in the header)
    windows_dropped: int  # the ring size minus the windows an event reads
    slots: int | None = None  # channel slots of the parsed record when not the channel count
    timing: bool = False

    def windows_read(self, windows: int) -> int:
        return windows - self.windows_dropped


MODELS = {
    m.name: m
    for m in [
        Model("falkenv3", b"\xfa\xce", 12, False, 0),
        Model("dunmerev2", b"\xfa\xce", 12, False, 0),
        Model("falkenv3s", b"\xfa\xce", 12, True, 1),
        Model("belmorv3", b"\xfa\xce", 12, True, 1),
        Model("corvix_dunmere", b"\xfa\xce", 12, True, 0),
        Model("corvix_falken", b"\xfa\xce", 12, True, 0),
        Model("gralionv1_evalr2", b"\xfa\x5a", 12, True, 0, timing=True),
        Model("hestra", b"\xfa\xce", 12, True, 0),
        Model("ivorel16", b"\xfa\xce", 10, True, 0),
        Model("jastel96", b"\xfa\xce", 10, True, 0, slots=96),
    ]
}


def attach_server(url: str, sim: BoardSim, http=requests, answers: str = "cafe", model: str = "falkenv3") -> None:
    """Connects the server at `url` to the simulator over UDP and sets the data format of
    `model` with the simulator's stop words (`http`: the requests module or a Session)."""
    events = MODELS[model].stop_word.hex()
    for path, params in [
        ("/connection/udp", {"board": sim.address, "receiver": "127.0.0.1:0"}),
        ("/server/data-format", {"model": model, "events": events, "answers": answers}),
    ]:
        r = http.put(url + path, params=params, timeout=10)
        assert (r.status_code, r.json()) == (200, None), r.text


def sample_value(sequence: int, channel: int, window: int, sample: int) -> int:
    return (sequence + 31 * channel + 7 * window + sample) % 4096


def model_sample(model: str, sequence: int, channel: int, window: int, sample: int) -> int:
    """Sample value that `model`'s reader gives for the w-th window read of a channel: the
    sequence number's digits in samples 2-4 of channel 0's first window, else sample_value cut
    to the format's sample bits."""
    m = MODELS[model]
    mask = (1 << m.sample_bits) - 1
    if m.sequence_in_samples and channel == 0 and window == 0 and 2 <= sample < 5:
        return (sequence >> (m.sample_bits * (4 - sample))) & mask
    return sample_value(sequence, channel, window, sample) & mask


def expected_record(model: str, sequence: int, channels: int, windows: int, samples: int) -> dict:
    """The parsed record (as `tarnstore` gives it) of event `sequence` sent as `model`."""
    m = MODELS[model]
    read = m.windows_read(windows)
    slots = m.slots or channels
    record = {"data": [], "window_labels": [], "time": [], "timing": [] if m.timing else None}
    for c in range(slots):
        used = range(read) if c < channels else range(0)
        record["data"].append([float(model_sample(model, sequence, c, w, s)) for w in used for s in range(samples)])
        record["window_labels"].append([(sequence + w) % windows for w in used])
        record["time"].append([w * samples + s for w in used for s in range(samples)])
        if m.timing:
            record["timing"].append([(sequence * 2048 + w) % (1 << 24) for w in used])
    return record


def record_sequence(model: str, record: dict) -> int:
    """The sequence number a parsed record carries: whole where the format carries it in
    samples (up to 30 or 36 bits), else modulo 4096 (the falkenv3 layout)."""
    m = MODELS[model]
    first = record["data"][0]
    if not m.sequence_in_samples:
        return int(first[0])
    number = 0
    for value in first[2:5]:
        number = (number << m.sample_bits) | int(value)
    return number


def expected_event(sequence: int, channels: int, windows: int, samples: int, stop_word: bytes) -> bytes:
    """The bytes of falkenv3 (and dunmerev2) event `sequence`, stop word included."""
    header = [((sequence >> shift) & 0xFFF) << 1 for shift in (24, 12, 0)]
    records = [
        (c, (sequence + w) % windows, [sample_value(sequence, c, w, s) for s in range(samples)])
        for w in range(windows)
        for c in range(channels)
    ]
    return falkenv3_event(records, header, stop_word)


@dataclass
class StreamReport:
    events: list[bytes] = field(default_factory=list)
    answers: list[bytes] = field(default_factory=list)
    counters: list[int] = field(default_factory=list)


def check_stream(datagrams: list[bytes], event_size: int) -> StreamReport:
    """Splits raw datagrams into events and answers and checks the framing: every datagram
    at most 1500 bytes with a header giving its payload length, counters without gaps, answers
    only between events, events reassembled to exactly `event_size` bytes."""
    report = StreamReport()
    partial = b""
    for datagram in datagrams:
        assert len(datagram) <= MAX_DATAGRAM
        header, payload = datagram[:HEADER_SIZE], datagram[HEADER_SIZE:]
        report.counters.append(int.from_bytes(header[0:4], "big"))
        assert int.from_bytes(header[4:6], "big") == len(payload) > 0
        assert header[7:] == bytes(9)
        if header[6] == ANSWER:
            assert partial == b"", "an answer arrived inside an event"
            report.answers.append(payload)
            continue
        assert header[6] == EVENT_DATA
        partial += payload
        assert len(partial) <= event_size
        if len(partial) == event_size:
            report.events.append(partial)
            partial = b""
    assert partial == b"", "the stream ended inside an event"
    first = report.counters[0] if report.counters else 0
    assert report.counters == list(range(first, first + len(report.counters))), "datagrams lost or reordered"
    return report


def event_sequence(event: bytes) -> int:
    words = [int.from_bytes(event[i : i + 2], "big") >> 1 for i in (0, 2, 4)]
    return (words[0] << 24) | (words[1] << 12) | words[2]
