"""Data taking end to end: the simulator streams, the server records, `tarnstore` reads every
event back. Also what a killed or interrupted server leaves on disk, recording while other
clients use the API, and the demonstration command."""

from __future__ import annotations

import csv
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests
import yaml

import tarnstore
from boardsim import HEADER_SIZE, BoardSim, attach_server, event_sequence, expected_event
from acq_files import write_acquisition, write_chunk
from conftest import pick_free_port
from error_bodies import ErrorBody
from tarnserve._demo import CHANNELS, METADATA, SAMPLES, WINDOWS  # the event shape the demo records

STOP = bytes.fromhex("face")
EVENT_SIZE = len(expected_event(0, CHANNELS, WINDOWS, SAMPLES, STOP))


def put(url: str, path: str, **kwargs) -> None:
    r = requests.put(url + path, timeout=10, **kwargs)
    assert (r.status_code, r.json()) == (200, None), r.text


def prepare(url: str, sim: BoardSim, name: str) -> None:
    """Connects the simulator, sets the data format and makes a new acquisition the output."""
    attach_server(url, sim)
    r = requests.post(f"{url}/acq", params={"name": name}, json={"metadata": METADATA}, timeout=10)
    assert (r.status_code, r.json()) == (200, None), r.text
    put(url, "/acq/output", params={"name": name})


def run_board(url: str, on: bool) -> None:
    put(url, "/board/raw", json={"packages": ["ae000001" if on else "ae000000"]})


def wait_for_events(path: Path, count: int, timeout: float = 20.0) -> None:
    """Waits (bounded) until `count` events are on disk with their data flushed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            acq = tarnstore.Acquisition(str(path))
            if len(acq) >= count and acq.raw_event(count - 1)["rawdata"][-2:] == STOP:
                return
        except Exception:
            pass
        time.sleep(0.05)
    raise AssertionError(f"{path} did not reach {count} events")


def recorded(path: Path) -> list[bytes]:
    acq = tarnstore.Acquisition(str(path))
    return [acq.raw_event(i)["rawdata"] for i in range(len(acq))]


def assert_stream_complete(events: list[bytes], count: int) -> None:
    assert [event_sequence(e) for e in events] == list(range(count))
    for sequence in (0, count // 2, count - 1):
        assert events[sequence] == expected_event(sequence, CHANNELS, WINDOWS, SAMPLES, STOP)


def test_recorded_events_read_back_through_tarnstore_http_and_csv(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    with BoardSim("--rate", "4", "--events", "600", "--exit-when-done") as sim:
        prepare(server_url, sim, "run1")
        run_board(server_url, True)
        totals = sim.wait(timeout=30)
    assert totals["events"] == 600
    wait_for_events(root / "run1", 600)

    events = recorded(root / "run1")
    assert len(events) == 600
    assert_stream_complete(events, 600)
    for index in (0, 599):
        r = requests.get(f"{server_url}/acq/event", params={"acquisition": "run1", "index": index}, timeout=10)
        assert r.status_code == 200 and r.content == events[index]
    show = requests.get(f"{server_url}/acq/show", params={"name": "run1", "len": "true", "chunk_count": "true"},
                        timeout=10).json()
    assert (show["len"], show["chunk_count"]) == (600, 1)

    acq = tarnstore.Acquisition(str(root / "run1"))
    parsed = acq[5]
    assert len(parsed["data"]) == CHANNELS and all(len(ch) == WINDOWS * SAMPLES for ch in parsed["data"])
    out = tmp_path / "csv"
    out.mkdir()
    tarnstore.export_csv(acq, [0, 1, 2], str(out), False)
    files = sorted(out.iterdir())
    assert files
    with open(files[0], newline="") as f:
        rows = list(csv.reader(f))
    assert len(rows) > WINDOWS * SAMPLES


def test_board_data_without_a_data_format_is_counted_when_it_cannot_be_kept(server_url):
    """No data format set: the server keeps the oldest board data for the first packager, up to
    its queue's bound, and counts the rest as discarded; offered = kept + counted."""
    with BoardSim("--rate", "40", "--events", "20000", "--exit-when-done") as sim:  # about 83 MB
        put(server_url, "/connection/udp", params={"board": sim.address, "receiver": "127.0.0.1:0"})
        run_board(server_url, True)
        totals = sim.wait(timeout=60)
    offered = totals["bytes"] - HEADER_SIZE * (totals["datagrams"] - totals.get("send_errors", 0))
    deadline = time.monotonic() + 10
    while True:
        recording = requests.get(f"{server_url}/server/debug-info", timeout=10).json()["recording"]
        kept, discarded = recording["board_bytes"], recording["unformatted_bytes_dropped"]
        if kept + discarded >= offered or time.monotonic() > deadline:
            break
        time.sleep(0.3)  # the simulator may still be draining into the socket
    assert 0 < kept < offered
    assert discarded > 0
    assert kept + discarded == offered
    assert recording["board_chunks_dropped"] == 0  # not mistaken for a packager falling behind


def test_switching_output_keeps_each_acquisition_whole(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    with BoardSim("--rate", "4") as sim:
        prepare(server_url, sim, "first")
        run_board(server_url, True)
        time.sleep(0.5)
        r = requests.post(f"{server_url}/acq", params={"name": "second"}, json={"metadata": METADATA}, timeout=10)
        assert r.status_code == 200
        put(server_url, "/acq/output", params={"name": "second"})
        time.sleep(0.5)
        put(server_url, "/acq/output")
        time.sleep(0.3)
        run_board(server_url, False)
    first, second = recorded(root / "first"), recorded(root / "second")
    assert first and second
    numbers = [event_sequence(e) for e in first + second]
    # One stream split in two: every event whole, in order, each in exactly one acquisition.
    assert numbers == sorted(set(numbers))
    for event in first + second:
        assert event == expected_event(event_sequence(event), CHANNELS, WINDOWS, SAMPLES, STOP)


def recording_figures(url: str) -> dict:
    r = requests.get(f"{url}/server/debug-info", timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["recording"]


def test_the_output_is_not_moved_and_the_figures_match_what_was_recorded(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    with BoardSim("--rate", "4", "--events", "400", "--exit-when-done") as sim:
        prepare(server_url, sim, "live")
        run_board(server_url, True)
        wait_for_events(root / "live", 1)
        # Moving the acquisition being written is refused; the recording goes on undisturbed.
        r = requests.put(f"{server_url}/acq/move", params={"source_name": "live", "dest_name": "elsewhere"},
                         timeout=10)
        assert (r.status_code, r.json()) == (409, ErrorBody(14, "acquisition is the current output"))
        totals = sim.wait(timeout=30)
    assert totals["events"] == 400
    wait_for_events(root / "live", 400)
    assert not (root / "elsewhere").exists()
    assert requests.get(f"{server_url}/acq/output", timeout=10).json() == {"name": "live"}
    events = recorded(root / "live")
    assert_stream_complete(events, 400)

    # The counters are read afresh on every request: they agree with what is on disk.
    expected = {"output": "live", "events_written": 400, "event_bytes_written": sum(map(len, events)),
                "writer_errors": 0, "writer_events_dropped": 0, "last_writer_error": None}
    deadline = time.monotonic() + 5
    while {k: recording_figures(server_url)[k] for k in expected} != expected:
        assert time.monotonic() < deadline, recording_figures(server_url)
        time.sleep(0.05)

    # Once writing is switched off the acquisition may move.
    put(server_url, "/acq/output")
    put(server_url, "/acq/move", params={"source_name": "live", "dest_name": "elsewhere"})
    assert recorded(root / "elsewhere") == events
    assert recording_figures(server_url)["output"] is None


OUTPUT_FIGURES = ("output", "output_events", "output_bytes", "output_chunk")
NO_OUTPUT = dict.fromkeys(OUTPUT_FIGURES)


def output_figures(url: str) -> dict:
    recording = recording_figures(url)
    return {k: recording[k] for k in OUTPUT_FIGURES}


def fresh_output(name: str) -> dict:
    return {"output": name, "output_events": 0, "output_bytes": 0, "output_chunk": None}


def output_figures_once(url: str, events: int) -> dict:
    """The output's figures once `events` events are counted in them (bounded wait)."""
    deadline = time.monotonic() + 10
    while (figures := output_figures(url))["output_events"] != events:
        assert time.monotonic() < deadline, figures
        time.sleep(0.05)
    return figures


def test_the_output_figures_follow_a_recording_and_start_again_with_each_output(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    assert output_figures(server_url) == NO_OUTPUT
    with BoardSim("--rate", "4", "--events", "300", "--exit-when-done") as sim:
        prepare(server_url, sim, "run1")
        assert output_figures(server_url) == fresh_output("run1")  # no event yet, no chunk open
        run_board(server_url, True)
        assert sim.wait(timeout=30)["events"] == 300
    first = output_figures_once(server_url, 300)
    put(server_url, "/acq/output")
    assert output_figures(server_url) == NO_OUTPUT
    events = recorded(root / "run1")
    assert len(events) == 300
    assert first == {"output": "run1", "output_events": len(events), "output_bytes": sum(map(len, events)),
                     "output_chunk": 0}

    # The same acquisition once more: counted from zero, written into the next chunk file.
    with BoardSim("--rate", "4", "--events", "100", "--exit-when-done") as sim:
        attach_server(server_url, sim)
        put(server_url, "/acq/output", params={"name": "run1"})
        assert output_figures(server_url) == fresh_output("run1")
        run_board(server_url, True)
        assert sim.wait(timeout=30)["events"] == 100
    second = output_figures_once(server_url, 100)
    # Another output starts from zero too, while the first one keeps what it got.
    r = requests.post(f"{server_url}/acq", params={"name": "run2"}, json={"metadata": METADATA}, timeout=10)
    assert r.status_code == 200, r.text
    put(server_url, "/acq/output", params={"name": "run2"})
    assert output_figures(server_url) == fresh_output("run2")
    acq = tarnstore.Acquisition(str(root / "run1"))
    assert len(acq) == 400
    added = recorded(root / "run1")[300:]
    assert second == {"output": "run1", "output_events": 100, "output_bytes": sum(map(len, added)),
                      "output_chunk": 1}
    assert (root / "run1" / "1.bin").exists() and not (root / "run1" / "2.bin").exists()
    put(server_url, "/acq/output")


# --- a server in a process of its own -------------------------------------------------------


class ServerProcess:
    """`python -m tarnserve` on a free loopback port, writing under `root`."""

    def __init__(self, root: Path, console=subprocess.DEVNULL):
        self.port = pick_free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{self.port}", "--output", str(root)],
            stdout=console, stderr=subprocess.PIPE, text=True,
        )
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                requests.get(f"{self.url}/acq/output", timeout=1)
                return
            except requests.ConnectionError:
                time.sleep(0.05)
        self.process.kill()
        raise RuntimeError("server did not come up")

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stderr.close()


@pytest.fixture
def server_process(tmp_path):
    root = tmp_path / "acquisitions"
    root.mkdir()
    proc = ServerProcess(root)
    yield proc, root
    proc.close()


def record_then_signal(proc: ServerProcess, root: Path, name: str, signum: int) -> int:
    """Records at 8 MB/s until 200 events are on disk, signals the server while the stream
    goes on and returns its exit status."""
    with BoardSim("--rate", "8") as sim:
        prepare(proc.url, sim, name)
        run_board(proc.url, True)
        wait_for_events(root / name, 200)
        proc.process.send_signal(signum)
        return proc.process.wait(timeout=20)


def test_sigkill_while_recording_leaves_a_readable_acquisition(server_process):
    proc, root = server_process
    record_then_signal(proc, root, "killed", signal.SIGKILL)

    acq = tarnstore.Acquisition(str(root / "killed"))
    count = len(acq)
    assert count >= 200
    # Only events whose bytes reached the file are listed: every one is whole and in order.
    events = [acq.raw_event(i)["rawdata"] for i in range(count)]
    assert all(e[-2:] == STOP for e in events)
    assert_stream_complete(events, count)
    for i in range(0, count, max(1, count // 20)):
        assert len(acq[i]["data"]) == CHANNELS

    # The next server to record into it cuts the chunk back to its events before it answers.
    metadata = (root / "killed" / "metadata.yml").read_bytes()
    content = 8 + len(metadata) + count * EVENT_SIZE
    assert acq.space["used"] == acq.total_size - os.path.getsize(root / "killed" / "0.bin") + content
    second = ServerProcess(root)
    try:
        put(second.url, "/acq/output", params={"name": "killed"})
        assert os.path.getsize(root / "killed" / "0.bin") == content
        assert recorded(root / "killed") == events
    finally:
        second.close()


def test_a_chunk_extended_by_hand_is_cut_back_when_the_acquisition_is_the_output_again(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    with BoardSim("--rate", "4", "--events", "50", "--exit-when-done") as sim:
        prepare(server_url, sim, "run")
        run_board(server_url, True)
        assert sim.wait(timeout=30)["events"] == 50
    wait_for_events(root / "run", 50)
    put(server_url, "/acq/output")
    chunk = root / "run" / "0.bin"
    content = chunk.stat().st_size
    events = recorded(root / "run")
    os.truncate(chunk, 500_000_000)
    before = subprocess.run([sys.executable, "-m", "tarnstore", "info", "--json", str(root / "run")],
                            capture_output=True, text=True, timeout=60, check=True)
    info = json.loads(before.stdout)
    assert info["size_bytes"] - info["used_bytes"] == 500_000_000 - content

    put(server_url, "/acq/output", params={"name": "run"})
    assert chunk.stat().st_size == content
    assert recorded(root / "run") == events
    put(server_url, "/acq/output")
    after = json.loads(subprocess.run([sys.executable, "-m", "tarnstore", "info", "--json", str(root / "run")],
                                      capture_output=True, text=True, timeout=60, check=True).stdout)
    assert after["size_bytes"] == after["used_bytes"] == info["used_bytes"]


def test_a_data_file_left_without_its_index_is_repaired_and_recording_goes_on(server_url, tmp_path):
    """A server killed between creating a chunk's data file and its index left the data file
    alone; it once made every later recording into the acquisition fail with ChunkExists."""
    root = tmp_path / "acquisitions"
    with BoardSim("--rate", "4", "--events", "300", "--exit-when-done") as sim:
        attach_server(server_url, sim)
        # Two earlier events in chunk 0; chunk 1 holds bytes its missing index never listed.
        old = [expected_event(1000 + i, CHANNELS, WINDOWS, SAMPLES, STOP) for i in range(2)]
        write_acquisition(root / "run", yaml.safe_load(METADATA)["params"], [old])
        write_chunk(root / "run", 1, [b"unlisted"], METADATA.encode())
        (root / "run" / "1.idx").unlink()
        put(server_url, "/acq/output", params={"name": "run"})
        run_board(server_url, True)
        assert sim.wait(timeout=30)["events"] == 300
    wait_for_events(root / "run", 302)
    expected = {"output": "run", "events_written": 300, "writer_errors": 0, "writer_events_dropped": 0,
                "last_writer_error": None}
    deadline = time.monotonic() + 5
    while {k: recording_figures(server_url)[k] for k in expected} != expected:
        assert time.monotonic() < deadline, recording_figures(server_url)
        time.sleep(0.05)
    events = recorded(root / "run")
    assert events[:2] == old
    assert_stream_complete(events[2:], 300)
    # Chunk 1 kept its header and metadata with an empty index; the new events follow it.
    assert (root / "run" / "1.idx").stat().st_size == 0
    assert (root / "run" / "1.bin").stat().st_size == 8 + len(METADATA.encode())
    assert tarnstore.Acquisition(str(root / "run")).chunk_count == 3


def test_a_full_disk_is_named_with_the_system_reason_and_warned_of_once(small_disk, tmp_path):
    console = tmp_path / "console.log"
    with open(console, "w") as out:
        proc = ServerProcess(small_disk, console=out)
        try:
            figures = recording_figures(proc.url)
            # Less than 1 GiB free: low from the first look, before anything is recorded.
            space = os.statvfs(small_disk)
            assert figures["disk_low"] is True
            assert 0 < figures["disk_free_bytes"] <= space.f_blocks * space.f_frsize
            with BoardSim("--rate", "4") as sim:
                prepare(proc.url, sim, "full")
                run_board(proc.url, True)
                deadline = time.monotonic() + 20
                while (figures := recording_figures(proc.url))["writer_errors"] == 0:
                    assert time.monotonic() < deadline, figures
                    time.sleep(0.1)
                time.sleep(1.5)  # the writer goes on retrying: still one episode, one warning
                run_board(proc.url, False)
            figures = recording_figures(proc.url)
        finally:
            proc.close()
    assert figures["writer_errors"] == 1
    assert figures["last_writer_error"].endswith(
        "Failed to write data to chunk 0: WriteError: No space left on device"), figures
    assert figures["disk_low"] is True and figures["disk_free_bytes"] < 100_000
    log = console.read_text()
    assert log.count("Failed to write data to chunk 0: WriteError: No space left on device") == 1, log
    assert log.count("Disk space is low on the file system of the output root") == 1, log
    # Even with its last buffer unwritten the chunk is cut to what it holds, and every event it
    # lists is whole.
    acq = tarnstore.Acquisition(str(small_disk / "full"))
    assert os.path.getsize(small_disk / "full" / "0.bin") < 2 * 1024 * 1024
    assert len(acq) > 0
    assert_stream_complete(recorded(small_disk / "full"), len(acq))


def test_datagrams_the_kernel_dropped_while_the_server_was_stopped_are_counted(server_process):
    """The server process is stopped while a board sends far more than its UDP socket's
    receive buffer holds. Once it runs again, `kernel_drops` is exactly what was sent and never
    read; replacing the link starts it again from zero and `kernel_drops_total` keeps it."""
    proc, _ = server_process
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    link = {"board": f"127.0.0.1:{board.getsockname()[1]}", "receiver": "127.0.0.1:0"}
    try:
        put(proc.url, "/connection/udp", params=link)
        info = requests.get(f"{proc.url}/connection/info", timeout=10).json()
        receiver = ("127.0.0.1", info["connection_info"]["receiver_port"])
        figures = recording_figures(proc.url)
        assert (figures["kernel_drops"], figures["kernel_drops_total"]) == (0, 0)

        # The server asks for 32 MiB of receive buffer; this is 80 MB of payload alone.
        datagram = bytes(HEADER_SIZE) + bytes(range(250)) * 4
        payload = len(datagram) - HEADER_SIZE
        sent = 80_000
        proc.process.send_signal(signal.SIGSTOP)
        try:
            for _ in range(sent):
                board.sendto(datagram, receiver)
        finally:
            proc.process.send_signal(signal.SIGCONT)

        # No data format is set: what the reader read is either kept or counted as discarded.
        def read(figures: dict) -> int:
            return (figures["board_bytes"] + figures["unformatted_bytes_dropped"]) // payload

        deadline = time.monotonic() + 20
        while read(figures := recording_figures(proc.url)) + figures["kernel_drops"] < sent:
            assert time.monotonic() < deadline, figures
            time.sleep(0.1)
        dropped = figures["kernel_drops"]
        assert 0 < dropped < sent
        assert dropped == sent - read(figures)
        assert figures["kernel_drops_total"] == dropped

        # Closed, then replaced by a new link, then replaced while connected.
        put(proc.url, "/connection/disconnect")
        figures = recording_figures(proc.url)
        assert (figures["kernel_drops"], figures["kernel_drops_total"]) == (None, dropped)
        for _ in range(2):
            put(proc.url, "/connection/udp", params=link)
            figures = recording_figures(proc.url)
            assert (figures["kernel_drops"], figures["kernel_drops_total"]) == (0, dropped)
    finally:
        board.close()


def test_sigint_while_recording_finalizes_the_chunk_without_loss(server_process):
    proc, root = server_process
    assert record_then_signal(proc, root, "interrupted", signal.SIGINT) == 0

    events = recorded(root / "interrupted")
    assert len(events) >= 200
    assert_stream_complete(events, len(events))
    assert all(e[-2:] == STOP for e in events)
    # Finalized: the data file holds exactly header, metadata and events.
    metadata = (root / "interrupted" / "metadata.yml").read_bytes()
    assert os.path.getsize(root / "interrupted" / "0.bin") == 8 + len(metadata) + len(events) * EVENT_SIZE


def test_clients_using_the_api_while_recording_cause_no_loss(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    stop = threading.Event()
    failures: list[str] = []

    def client(path: str, params: dict) -> None:
        with requests.Session() as session:
            while not stop.is_set():
                r = session.get(server_url + path, params=params, timeout=10)
                if r.status_code != 200:
                    failures.append(f"{path}: {r.status_code} {r.text}")

    endpoints = [
        ("/acq/list", {}),
        ("/acq/show-all", {"len": "true", "total_size": "true"}),
        ("/acq/event", {"acquisition": "busy", "index": 0}),
        ("/server/debug-info", {}),
    ]
    with BoardSim("--rate", "20", "--events", "5000", "--exit-when-done") as sim:
        prepare(server_url, sim, "busy")
        run_board(server_url, True)
        wait_for_events(root / "busy", 1)
        threads = [threading.Thread(target=client, args=endpoint) for endpoint in endpoints]
        for t in threads:
            t.start()
        try:
            totals = sim.wait(timeout=60)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
    assert failures == []
    wait_for_events(root / "busy", totals["events"])
    assert_stream_complete(recorded(root / "busy"), totals["events"])


@pytest.mark.parametrize("link", ["udp", "serial"])
def test_simulate_records_and_prints_where_the_data_is(tmp_path, link):
    out = subprocess.run(
        [sys.executable, "-m", "tarnserve", "--simulate", "--seconds", "1", "--link", link,
         "--output", str(tmp_path / "acqs")],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    data_line = next(line for line in out.stdout.splitlines() if line.startswith("Data: "))
    path = data_line.split(": ", 1)[1]
    assert Path(path).parent == (tmp_path / "acqs").resolve()
    events = recorded(Path(path))
    assert len(events) > 100
    assert_stream_complete(events, len(events))
    assert ", 0 gap(s);" in out.stdout
    # The hint at the end is a shell command that works as printed.
    lines = out.stdout.splitlines()
    hint = lines[lines.index("Read it with:") + 1]
    read = subprocess.run(hint, shell=True, capture_output=True, text=True, timeout=60)
    assert read.returncode == 0, read.stderr
    assert read.stdout.startswith(f"{len(events)} dict_keys(")


def settled_figures(url: str) -> dict:
    """The recording figures once the stream has stopped and everything cut is written."""
    figures, deadline = None, time.monotonic() + 20
    while time.monotonic() < deadline:
        now = recording_figures(url)
        if figures and all(now[k] == figures[k] for k in ("board_bytes", "events_cut", "events_written")):
            return now
        figures = now
        time.sleep(0.3)
    raise AssertionError("the recording figures did not settle")


def stored_sequences(root: Path, names: list[str]) -> list[int]:
    """The sequence numbers of every event stored under `names`; each event must be whole."""
    numbers = []
    for name in names:
        for event in recorded(root / name):
            number = event_sequence(event)
            assert event == expected_event(number, CHANNELS, WINDOWS, SAMPLES, STOP), (name, number)
            numbers.append(number)
    return numbers


def test_changes_while_the_board_streams_lose_nothing_uncounted(server_url, tmp_path):
    # Data format set again (same stop words), outputs switched and cleared, while the board
    # streams: every event numbered up to the last one stored is stored once, whole, or counted
    # under its cause. Then the link is made again mid-stream: no stored event joins two.
    root = tmp_path / "acquisitions"
    names = [f"run{i}" for i in range(6)]
    session = requests.Session()
    with BoardSim("--rate", "8") as sim:
        prepare(server_url, sim, names[0])
        for name in names[1:]:
            r = session.post(f"{server_url}/acq", params={"name": name}, json={"metadata": METADATA}, timeout=10)
            assert r.status_code == 200, r.text
        run_board(server_url, True)
        wait_for_events(root / names[0], 1)
        outputs = [*names[1:], None]
        for step in range(30):
            if step % 3 == 0:
                put(server_url, "/server/data-format", params={"model": "falkenv3", "events": STOP.hex(),
                                                               "answers": "cafe"})
            else:
                target = outputs[step % len(outputs)]
                put(server_url, "/acq/output", params={"name": target} if target else {})
            time.sleep(0.03)
        put(server_url, "/acq/output", params={"name": names[0]})
        time.sleep(0.3)
        run_board(server_url, False)
        figures = settled_figures(server_url)
        numbers = stored_sequences(root, names)
        assert len(numbers) == len(set(numbers))
        missing = max(numbers) + 1 - len(numbers)
        lost = figures["no_output_events_dropped"] + figures["events_dropped"] + figures["writer_events_dropped"]
        assert missing == lost, figures
        assert figures["kernel_drops"] == 0 and figures["format_change_bytes_dropped"] == 0
        assert figures["restart_bytes_dropped"] == 0 and figures["unterminated_bytes_dropped"] == 0
        assert figures["events_written"] == len(numbers)

        # A new link mid-stream: the old stream's unfinished event is discarded and counted.
        run_board(server_url, True)
        for _ in range(10):
            time.sleep(0.05)
            put(server_url, "/connection/udp", params={"board": sim.address, "receiver": "127.0.0.1:0"})
            run_board(server_url, True)  # the board answers to the new receiver from now on
        time.sleep(0.3)
        run_board(server_url, False)
        after = settled_figures(server_url)
    numbers = stored_sequences(root, names)
    assert len(numbers) == len(set(numbers))
    assert after["restart_bytes_dropped"] > 0, after
    assert after["unterminated_bytes_dropped"] == 0 and after["events_dropped"] == figures["events_dropped"]
