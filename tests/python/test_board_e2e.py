"""End to end with `tarn-boardsim`: the simulator's own stream and command language checked
from a raw socket, then a server driving it over UDP through the HTTP API."""

from __future__ import annotations

import signal
import socket
import time

import pytest
import requests

from error_bodies import ErrorBody
from boardsim import (
    attach_server,
    ANSWER,
    BoardSim,
    check_stream,
    event_sequence,
    expected_event,
    sample_value,
)

STOP_EVENT, STOP_ANSWER = bytes.fromhex("face"), bytes.fromhex("cafe")


class RawReceiver:
    """A loopback UDP socket standing where the server's receiver would be."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"

    def send(self, sim: BoardSim, hex_command: str) -> None:
        self.sock.sendto(bytes.fromhex(hex_command), ("127.0.0.1", sim.port))

    def collect(self, until, timeout: float = 10.0, quiet: float = 0.3) -> list[bytes]:
        """Receives datagrams until `until(datagrams)` holds and nothing came for `quiet`
        seconds, or `timeout` passes."""
        datagrams: list[bytes] = []
        self.arrivals: list[float] = []
        deadline = time.monotonic() + timeout
        self.sock.settimeout(quiet)
        while time.monotonic() < deadline:
            try:
                datagrams.append(self.sock.recv(65535))
                self.arrivals.append(time.monotonic())
            except TimeoutError:
                if until(datagrams):
                    break
        return datagrams

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def raw():
    receiver = RawReceiver()
    yield receiver
    receiver.close()


# --- the simulator on its own -------------------------------------------------------------


@pytest.mark.parametrize(
    "channels, windows, samples, count",
    # 1 x 1 x 4 gives the shortest events (18 bytes) the server can cut, so the smallest shape.
    [(1, 1, 4, 40), (4, 8, 64, 40), (3, 256, 60, 3), (2, 5, 737, 10)],
)
def test_streamed_events_are_whole_in_order_and_parse_as_falkenv3(raw, channels, windows, samples, count):
    args = ["--receiver", raw.address, "--start", "--events", str(count), "--exit-when-done", "--rate", "20",
            "--channels", str(channels), "--windows", str(windows), "--samples", str(samples)]
    with BoardSim(*args) as sim:
        datagrams = raw.collect(lambda d: sim.process.poll() is not None)
        totals = sim.wait(timeout=10)
    size = len(expected_event(0, channels, windows, samples, STOP_EVENT))
    report = check_stream(datagrams, size)
    assert [event_sequence(e) for e in report.events] == list(range(count))
    for sequence, event in enumerate(report.events):
        assert event == expected_event(sequence, channels, windows, samples, STOP_EVENT)
        # No stop word inside: the packager must cut exactly here.
        assert event.find(STOP_EVENT) == len(event) - 2 and STOP_ANSWER not in event
    assert report.answers == []
    assert report.counters[0] == 0
    assert totals["events"] == count and totals["datagrams"] == len(datagrams)
    assert totals["bytes"] == sum(map(len, datagrams)) and totals["send_errors"] == 0
    # Each event fills as many whole datagrams as it can and ends in a shorter one.
    full, rest = divmod(size, 1484)
    per_event = [1500] * full + ([16 + rest] if rest else [])
    assert [len(d) for d in datagrams] == per_event * count


def test_stop_word_options_end_events_and_answers(raw):
    with BoardSim("--receiver", raw.address, "--event-stop", "A5A5A5A5", "--answer-stop", "BEEF00", "--events", "4",
                  "--channels", "1", "--windows", "2", "--samples", "3") as sim:
        raw.send(sim, "ad070102")
        raw.send(sim, "ae000001")
        datagrams = raw.collect(lambda d: len(d) >= 5)
    report = check_stream(datagrams, len(expected_event(0, 1, 2, 3, bytes(4))))
    assert report.answers == [bytes.fromhex("ad0707070102beef00")]
    assert report.events == [expected_event(i, 1, 2, 3, bytes.fromhex("a5a5a5a5")) for i in range(4)]


def test_rate_paces_the_stream(raw):
    # The last of 120 events of 4168 bytes at 2 MB/s starts 0.249 s into the run; a late
    # first datagram may shorten that by the 20 ms the pacing is allowed to catch up.
    with BoardSim("--receiver", raw.address, "--start", "--events", "120", "--rate", "2", "--exit-when-done") as sim:
        datagrams = raw.collect(lambda d: sim.process.poll() is not None)
    assert len(check_stream(datagrams, 4168).events) == 120
    assert raw.arrivals[-1] - raw.arrivals[0] >= 0.22


@pytest.mark.parametrize(
    "commands, answers",
    [
        (["ad051234"], ["ad0505051234cafe"]),
        (["ae05beef", "ad05ffff"], ["ad05beefffffcafe"]),
        (["ae010005", "ad010001", "ad020002"], ["ad0100000001cafe", "ad0200000002cafe"]),  # read only
        (["ad00abcd"], ["ad000000abcdcafe"]),  # not streaming
        (["ad0512", "", "00112233", "ae0512"], []),  # too short or unknown: ignored
        (["ad05123400ff"], ["ad0505051234cafe"]),  # trailing bytes do not matter
    ],
)
def test_commands(raw, commands, answers):
    with BoardSim() as sim:
        for command in commands:
            raw.send(sim, command)
        datagrams = raw.collect(lambda d: len(d) >= len(answers), timeout=5, quiet=0.2)
        totals = sim.stop()
    report = check_stream(datagrams, 1)
    assert [a.hex() for a in report.answers] == answers
    assert totals["reads"] + totals["writes"] + totals["ignored"] == len(commands)


def test_run_register_starts_and_stops_at_an_event_boundary(raw):
    with BoardSim("--rate", "5") as sim:
        raw.send(sim, "ae000001")
        time.sleep(0.2)
        for i in range(5):
            raw.send(sim, f"ad00{i:04x}")
        time.sleep(0.1)
        raw.send(sim, "ae000000")
        datagrams = raw.collect(lambda d: True, quiet=0.3)
        raw.send(sim, "ad00ffff")
        raw.send(sim, "ad010000")
        raw.send(sim, "ad020000")
        after = raw.collect(lambda d: len(d) >= 3, timeout=5)
        totals = sim.stop()
    report = check_stream(datagrams, 4168)
    assert len(report.events) == totals["events"] > 10
    assert [event_sequence(e) for e in report.events] == list(range(totals["events"]))
    # Answers came between events while streaming, and say so.
    assert [a.hex() for a in report.answers] == [f"ad000001{i:04x}cafe" for i in range(5)]
    events = totals["events"]
    assert [d[16:].hex() for d in after] == [
        "ad000000ffffcafe",
        f"ad01{events >> 16:04x}0000cafe",
        f"ad02{events & 0xFFFF:04x}0000cafe",
    ]
    assert all(d[6] == ANSWER for d in after)


def test_help_documents_every_option():
    import subprocess

    from boardsim import boardsim_path

    text = subprocess.run([boardsim_path(), "--help"], capture_output=True, text=True, check=True).stdout
    for option in ["--board", "--receiver", "--event-stop", "--answer-stop", "--channels", "--windows",
                   "--samples", "--rate", "--events", "--duration", "--start", "--exit-when-done", "--lifetime"]:
        assert option in text
    bad = subprocess.run([boardsim_path(), "--channels", "5"], capture_output=True, text=True)
    assert bad.returncode == 2 and "value out of range: --channels 5" in bad.stderr


# --- a server driving the simulator ---------------------------------------------------------


def error(kind: int, message: str) -> ErrorBody:
    return ErrorBody(kind, message)


NOT_CONNECTED = error(4, "there is no connection")
TIMEOUT = error(13, "timed out while waiting for a response")


def read(url: str, commands: list[str]) -> requests.Response:
    return requests.get(f"{url}/board/raw", json={"packages": commands}, timeout=15)


def write(url: str, commands: list[str]) -> requests.Response:
    return requests.put(f"{url}/board/raw", json={"packages": commands}, timeout=15)


def answer_parts(answer: str) -> tuple[int, int, int]:
    """(register, value, command id) of one answer, checking its framing."""
    raw = bytes.fromhex(answer)
    assert len(raw) == 8 and raw[0] == 0xAD and raw.endswith(STOP_ANSWER)
    return raw[1], int.from_bytes(raw[2:4], "big"), int.from_bytes(raw[4:6], "big")


@pytest.fixture
def board(server_url):
    with BoardSim("--rate", "5") as sim:
        attach_server(server_url, sim)
        yield sim


def test_connection_info_names_the_simulator(server_url, board):
    info = requests.get(f"{server_url}/connection/info", timeout=10).json()
    assert info["connected"] is True and info["connection_type"] == "udp"
    assert (info["connection_info"]["board_ip"], info["connection_info"]["board_port"]) == ("127.0.0.1", board.port)


def test_register_reads_come_back_in_command_order_with_ascending_ids(server_url, board):
    registers = [0x31, 0x05, 0xF0, 0x05, 0x10, 0x7E] * 10
    r = read(server_url, [f"AD{reg:02X}0000" for reg in registers])
    assert r.status_code == 200, r.text
    parts = [answer_parts(a) for a in r.json()["packages"]]
    assert [p[0] for p in parts] == registers
    assert [p[1] for p in parts] == [0x0101 * reg for reg in registers]
    ids = [p[2] for p in parts]
    assert all(b == a + 1 for a, b in zip(ids, ids[1:])) and 0 not in ids
    assert board.stop()["reads"] == len(registers)


def test_written_registers_read_back(server_url, board):
    r = write(server_url, ["ae10beef", "AE11D00D", "ae10f00d"])
    assert (r.status_code, r.json()) == (200, None)
    r = read(server_url, ["ad100000", "ad110000"])
    assert r.status_code == 200, r.text
    assert [answer_parts(a)[:2] for a in r.json()["packages"]] == [(0x10, 0xF00D), (0x11, 0xD00D)]


def test_reads_answered_while_events_stream(server_url, board):
    assert write(server_url, ["ae000001"]).status_code == 200
    time.sleep(0.3)
    for _ in range(10):
        r = read(server_url, ["ad000000", "ad050000", "ad010000", "ad020000"])
        assert r.status_code == 200, r.text
        parts = [answer_parts(a) for a in r.json()["packages"]]
        assert [p[:2] for p in parts[:2]] == [(0, 1), (5, 0x0505)]
    assert write(server_url, ["ae000000"]).status_code == 200
    time.sleep(0.3)
    r = read(server_url, ["ad000000", "ad010000", "ad020000"])
    running, high, low = (answer_parts(a)[1] for a in r.json()["packages"])
    totals = board.stop()
    assert running == 0 and (high << 16 | low) == totals["events"] > 100


def test_clear_keeps_the_link_and_the_packager(server_url, board):
    assert write(server_url, ["ae000001"]).status_code == 200
    time.sleep(0.1)
    r = requests.put(f"{server_url}/connection/clear", timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    assert write(server_url, ["ae000000"]).status_code == 200
    time.sleep(0.1)
    r = read(server_url, ["ad120000"])
    assert r.status_code == 200, r.text
    assert answer_parts(r.json()["packages"][0])[:2] == (0x12, 0x1212)


def test_disconnect_ends_the_conversation(server_url, board):
    assert read(server_url, ["ad010000"]).status_code == 200
    r = requests.put(f"{server_url}/connection/disconnect", timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    r = read(server_url, ["ad010000"])
    assert (r.status_code, r.json()) == (409, NOT_CONNECTED)
    r = write(server_url, ["ae000001"])
    assert (r.status_code, r.json()) == (409, NOT_CONNECTED)
    totals = board.stop()
    assert (totals["reads"], totals["writes"], totals["events"]) == (1, 0, 0)


@pytest.mark.parametrize(
    "commands",
    [
        ["ad0100"],  # too short for an id: the board ignores it
        ["ad010000", "ad02"],  # one unanswered command fails the whole read
    ],
)
def test_unanswered_reads_time_out(server_url, board, commands):
    start = time.monotonic()
    r = read(server_url, commands)
    assert (r.status_code, r.json()) == (408, TIMEOUT)
    assert time.monotonic() - start >= 0.05 * len(commands)


def test_the_read_route_sends_no_write(server_url, board):
    # A write sent as a read would change the register and then time out; it is refused
    # unsent, with the read before it.
    before = read(server_url, ["ad010000"])
    assert before.status_code == 200, before.text
    r = read(server_url, ["ad010000", "ae01abcd"])
    assert r.status_code == 400
    assert r.json()["detail"].startswith('packages[1] "ae01abcd" is not a read command')
    after = read(server_url, ["ad010000"])
    assert after.status_code == 200, after.text
    value = answer_parts(before.json()["packages"][0])[1]
    assert value != 0xABCD and answer_parts(after.json()["packages"][0])[1] == value
    totals = board.stop()
    assert (totals["reads"], totals["writes"]) == (2, 0)


def test_a_stalled_board_times_out_and_recovers(server_url, board):
    board.process.send_signal(signal.SIGSTOP)
    try:
        r = read(server_url, ["ad030000"] * 3)
        assert (r.status_code, r.json()) == (408, TIMEOUT)
    finally:
        board.process.send_signal(signal.SIGCONT)
    # The late answers sit in the store under their old ids; a new read gets its own.
    time.sleep(0.1)
    r = read(server_url, ["ad040000"])
    assert r.status_code == 200, r.text
    assert answer_parts(r.json()["packages"][0])[:2] == (4, 0x0404)


def set_answer_stop_word(url: str, answers: str) -> None:
    r = requests.put(f"{url}/server/data-format",
                     params={"model": "falkenv3", "events": "FACE", "answers": answers}, timeout=10)
    assert (r.status_code, r.json()) == (200, None)


def test_answers_need_the_answer_stop_word(server_url, board):
    set_answer_stop_word(server_url, "BEEF")
    r = read(server_url, ["ad010000"])
    assert (r.status_code, r.json()) == (408, TIMEOUT)
    set_answer_stop_word(server_url, "CAFE")
    r = read(server_url, ["ad010000"])
    assert r.status_code == 200, r.text


@pytest.mark.parametrize(
    "params",
    [
        {"board": "localhost:1", "receiver": "127.0.0.1:0"},
        {"board": "127.0.0.1", "receiver": "127.0.0.1:0"},
        {"board": "127.0.0.1:1", "receiver": "127.0.0.1:99999"},
    ],
)
def test_bad_addresses_leave_the_link_alone(server_url, board, params):
    r = requests.put(f"{server_url}/connection/udp", params=params, timeout=10)
    assert (r.status_code, r.json()) == (400, error(1, "invalid arguments"))
    assert read(server_url, ["ad090000"]).status_code == 200


def test_invalid_hex_sends_nothing(server_url, board):
    for method in ("GET", "PUT"):
        r = requests.request(method, f"{server_url}/board/raw", json={"packages": ["ae000001", "xyz0"]}, timeout=10)
        assert (r.status_code, r.json()) == (400, error(1, "invalid arguments"))
    totals = board.stop()
    assert (totals["reads"], totals["writes"], totals["events"]) == (0, 0, 0)


def test_streamed_events_are_recorded_whole_and_in_order(server, server_url, board):
    """The road of an event: simulator, reader, packager, storage worker, chunk files, tarnstore."""
    channels, windows, samples, count = 4, 8, 64, 300
    metadata = (f"params:\n  model: falkenv3\n  channels: {channels}\n  windows: {windows}\n"
                f"  samples: {samples}\nregisters: {{}}\n")
    r = requests.post(f"{server_url}/acq", params={"name": "run"}, json={"metadata": metadata}, timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    r = requests.put(f"{server_url}/acq/output", params={"name": "run"}, timeout=10)
    assert (r.status_code, r.json()) == (200, None)

    assert write(server_url, ["ae000001"]).status_code == 200
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = read(server_url, ["ad010000", "ad020000"])
        high, low = (answer_parts(a)[1] for a in r.json()["packages"])
        if (high << 16 | low) >= count:
            break
        time.sleep(0.05)
    assert write(server_url, ["ae000000"]).status_code == 200
    time.sleep(0.3)
    sent = board.stop()["events"]
    assert requests.put(f"{server_url}/acq/output", timeout=10).status_code == 200  # closes the chunk

    import tarnstore

    acq = tarnstore.Acquisition(f"{server.output_directory}/run")
    assert len(acq) == sent >= count
    for index in range(sent):
        assert acq.raw_event(index)["rawdata"] == expected_event(index, channels, windows, samples, STOP_EVENT)
    parsed = acq[sent - 1]
    assert parsed["data"][3][:3] == [float(sample_value(sent - 1, 3, 0, s)) for s in range(3)]
