"""Board links that fail and come back, end to end with the simulator as the board.

A board that is not up when the first command goes out, one that goes away mid-run and comes
back: the link's state says so (GET /connection/info, debug-info, the refusals of commands),
the reader goes on (UDP) or reopens the port with the same settings (serial, reached through a
symbolic link that is pointed at the new port when the board returns, as udev names stay
stable), and the run holds every event the board sent while the link was up.
"""

from __future__ import annotations

import os
import socket
import time

import pytest
import requests

from boardsim import BoardSim, expected_event

CHANNELS, WINDOWS, SAMPLES = 2, 4, 16
STOP = bytes.fromhex("face")
METADATA = (f"params:\n  model: falkenv3\n  channels: {CHANNELS}\n  windows: {WINDOWS}\n"
            f"  samples: {SAMPLES}\nregisters: {{}}\n")
SHAPE = ["--channels", str(CHANNELS), "--windows", str(WINDOWS), "--samples", str(SAMPLES)]


def put(url: str, path: str, **params) -> requests.Response:
    return requests.put(url + path, params=params, timeout=10)


def ok(response: requests.Response) -> None:
    assert (response.status_code, response.text) == (200, "null"), response.text


def info(url: str) -> dict:
    return requests.get(url + "/connection/info", timeout=10).json()


def recording(url: str) -> dict:
    return requests.get(url + "/server/debug-info", timeout=10).json()["recording"]


def wait_for(predicate, what: str, timeout: float = 20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def start_recording(url: str) -> None:
    ok(put(url, "/server/data-format", model="falkenv3", events=STOP.hex(), answers="cafe"))
    r = requests.post(url + "/acq", params={"name": "run"}, json={"metadata": METADATA}, timeout=10)
    assert r.status_code == 200, r.text
    ok(put(url, "/acq/output", name="run"))


def events_written(url: str) -> int:
    return recording(url)["output_events"]


def recorded_sequences(output: str) -> list[int]:
    """The simulator's sequence number of every stored event, each checked byte for byte."""
    import tarnstore

    acq = tarnstore.Acquisition(os.path.join(output, "run"))
    sequences = []
    for index in range(len(acq)):
        raw = acq.raw_event(index)["rawdata"]
        words = [int.from_bytes(raw[i:i + 2], "big") >> 1 for i in (0, 2, 4)]
        sequence = (words[0] << 24) | (words[1] << 12) | words[2]
        assert raw == expected_event(sequence, CHANNELS, WINDOWS, SAMPLES, STOP), index
        sequences.append(sequence)
    return sequences


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_udp_board_not_up_then_streaming_then_power_cycled(server, server_url):
    port = free_udp_port()
    ok(put(server_url, "/connection/udp", board=f"127.0.0.1:{port}", receiver="127.0.0.1:0"))
    receiver = f"127.0.0.1:{info(server_url)['connection_info']['receiver_port']}"
    start_recording(server_url)
    assert info(server_url)["state"] == "up"

    # A command before the board is up: its host refuses it, and the link says so. Commands
    # still go out (that is how a board that comes back learns of it).
    ok(requests.put(server_url + "/board/raw", json={"packages": ["ae000000"]}, timeout=10))
    lost = wait_for(lambda: (i := info(server_url))["state"] == "lost" and i, "the link to be lost")
    assert lost["connected"] is True
    assert lost["reason"] == "Connection refused"
    assert lost["since"].endswith("Z")
    figures = recording(server_url)
    assert (figures["link_state"], figures["link_reason"]) == ("lost", "Connection refused")
    assert figures["link_losses"] == 1 and figures["link_errors"] >= 1

    # The board comes up and streams by itself: every event is recorded, the link is up.
    first = 120
    with BoardSim(*SHAPE, "--board", f"127.0.0.1:{port}", "--receiver", receiver, "--start",
                  "--rate", "2", "--events", str(first), "--exit-when-done") as sim:
        wait_for(lambda: events_written(server_url) == first, f"{first} events")
        assert sim.wait(timeout=10)["events"] == first
    assert info(server_url)["state"] == "up"
    assert recording(server_url)["link_state"] == "up"

    # Power-cycled: a command while it is away is refused by its host again; back, it
    # streams on command and those events are recorded too.
    ok(requests.put(server_url + "/board/raw", json={"packages": ["ae000000"]}, timeout=10))
    wait_for(lambda: info(server_url)["state"] == "lost", "the link to be lost again")
    second = 80
    with BoardSim(*SHAPE, "--board", f"127.0.0.1:{port}", "--rate", "2",
                  "--events", str(second)) as sim:
        ok(requests.put(server_url + "/board/raw", json={"packages": ["ae000001"]}, timeout=10))
        wait_for(lambda: events_written(server_url) == first + second, f"{first + second} events")
        assert sim.stop()["events"] == second
    assert info(server_url)["state"] == "up"
    assert recording(server_url)["link_losses"] == 2
    ok(put(server_url, "/acq/output"))
    assert recorded_sequences(server.output_directory) == list(range(first)) + list(range(second))


@pytest.fixture
def port_name(tmp_path):
    """A stable name for the board's port, pointed at whichever pseudo-terminal plays it."""
    name = tmp_path / "ttyBOARD"

    def point_at(path: str | None) -> None:
        if path is None:
            name.unlink(missing_ok=True)  # unplugged: udev removes the name
            return
        fresh = tmp_path / "ttyBOARD.new"
        fresh.symlink_to(path)
        fresh.replace(name)

    point_at.path = str(name)
    return point_at


def test_serial_board_that_goes_away_is_reopened_and_recording_goes_on(server, server_url, port_name):
    first, second = 150, 100
    with BoardSim(*SHAPE, "--rate", "2", "--events", str(first), serial=True) as sim:
        port_name(sim.port)
        ok(put(server_url, "/connection/serial", port=port_name.path, baud_rate=230400))
        ok(put(server_url, "/connection/serial", rts_cts=1))
        start_recording(server_url)
        ok(requests.put(server_url + "/board/raw", json={"packages": ["ae000001"]}, timeout=10))
        wait_for(lambda: events_written(server_url) == first, f"{first} events")
        assert sim.stop()["events"] == first
    port_name(None)

    # Gone: the state says why and since when; commands and settings are refused at once.
    lost = wait_for(lambda: (i := info(server_url))["state"] in ("lost", "reopening") and i,
                    "the link to be lost")
    assert lost["reason"] == f"{port_name.path}: the port hung up"
    for method, path, kwargs in [
        ("put", "/board/raw", {"json": {"packages": ["ae000001"]}}),
        ("get", "/board/raw", {"params": {"commands": "ad010000"}}),
        ("put", "/connection/serial", {"params": {"baud_rate": 9600}}),
        ("put", "/connection/clear", {}),
    ]:
        started = time.monotonic()
        r = requests.request(method, server_url + path, timeout=10, **kwargs)
        assert time.monotonic() - started < 1.0, path
        assert r.status_code == 503, (path, r.text)
        body = r.json()
        assert (body["error_id"], body["message"]) == (20, "the board link is lost"), path
    time.sleep(0.5)
    assert info(server_url)["state"] == "reopening"
    figures = recording(server_url)
    assert figures["link_state"] == "reopening" and figures["link_reopen_attempts"] >= 1

    # Back under the same name: reopened with the same settings, and recording goes on.
    with BoardSim(*SHAPE, "--rate", "2", "--events", str(second), serial=True) as sim:
        port_name(sim.port)
        back = wait_for(lambda: (i := info(server_url))["state"] == "up" and i, "the link to be up")
        assert back["connection_info"] == {"port": port_name.path, "baud_rate": 230400, "rts_cts": True}
        assert (back["reason"], back["since"]) == (None, None)
        ok(requests.put(server_url + "/board/raw", json={"packages": ["ae000001"]}, timeout=10))
        wait_for(lambda: events_written(server_url) == first + second, f"{first + second} events")
        figures = recording(server_url)
        assert (figures["link_losses"], figures["link_reopens"]) == (1, 1)
        assert figures["link_reopen_attempts"] >= 1
        ok(put(server_url, "/connection/disconnect"))
        assert sim.stop()["events"] == second
    ok(put(server_url, "/acq/output"))
    assert recorded_sequences(server.output_directory) == list(range(first)) + list(range(second))
