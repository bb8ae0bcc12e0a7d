"""Starts and stops `tarn-boardsim`, and checks the stream it sends.

The simulator prints "listening: <address>" once bound and a "name: value" summary when it
exits; `BoardSim` reads both. `check_stream` reassembles raw datagrams and proves that the
events arrived whole, in order and without gaps. The binary is $TARN_BOARDSIM if set, else
the one installed next to this interpreter, else the one on PATH.
"""

from __future__ import annotations

import select
import signal
import subprocess
from dataclasses import dataclass, field

import requests

from tarnserve._demo import boardsim_path  # noqa: F401  (the one lookup rule, shared)

HEADER_SIZE = 16
MAX_DATAGRAM = 1500
EVENT_DATA, ANSWER = 0, 1


class BoardSim:
    """One simulator process on 127.0.0.1 with a free port. `lifetime` bounds it even if the
    test that started it never stops it."""

    def __init__(self, *args: str, lifetime: float = 120.0, verbose: bool = False):
        command = [boardsim_path(), "--board", "127.0.0.1:0", "--lifetime", str(lifetime), *args]
        if verbose:
            command.append("--verbose")
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=None if verbose else subprocess.DEVNULL, text=True
        )
        self.totals: dict[str, int] | None = None
        line = self._read_line(timeout=10.0)
        if not line.startswith("listening: "):
            self.process.kill()
            raise RuntimeError(f"tarn-boardsim did not start: {line!r}")
        self.address = line.split(": ", 1)[1]
        self.port = int(self.address.rsplit(":", 1)[1])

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
            self.process.stdout.close()
            self.totals = {k: int(v) for k, v in (line.split(": ", 1) for line in out.splitlines() if ": " in line)}
        return self.totals

    def wait(self, timeout: float) -> dict[str, int]:
        """Waits for the process to exit by itself (--exit-when-done, --lifetime)."""
        self.process.wait(timeout=timeout)
        return self.stop()

    def __enter__(self) -> "BoardSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def attach_server(url: str, sim: "BoardSim", http=requests, answers: str = "cafe") -> None:
    """Connects the server at `url` to the simulator over UDP and sets the falkenv3 data format
    with the simulator's stop words (`http`: the requests module or a Session)."""
    for path, params in [
        ("/connection/udp", {"board": sim.address, "receiver": "127.0.0.1:0"}),
        ("/server/data-format", {"model": "falkenv3", "events": "face", "answers": answers}),
    ]:
        r = http.put(url + path, params=params, timeout=10)
        assert (r.status_code, r.json()) == (200, None), r.text


def sample_value(sequence: int, channel: int, window: int, sample: int) -> int:
    return (sequence + 31 * channel + 7 * window + sample) % 4096


def expected_event(sequence: int, channels: int, windows: int, samples: int, stop_word: bytes) -> bytes:
    words = [((sequence >> shift) & 0xFFF) << 1 for shift in (24, 12, 0)]
    for w in range(windows):
        label = (sequence + w) % windows
        for c in range(channels):
            words.append((c << 9) | (label << 1))
            words.extend(sample_value(sequence, c, w, s) << 1 for s in range(samples))
    return b"".join(word.to_bytes(2, "big") for word in words) + stop_word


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
