"""The serial link end to end: the simulator plays a serial board on a pseudo-terminal, the
server opens it with PUT /connection/serial, answers register reads over it and records every
event it streams, byte for byte; failed opens keep the link there was, and the settings of the
open link are changed (or refused) through the same endpoint."""

from __future__ import annotations

from pathlib import Path

import requests

import tarnstore
from boardsim import BoardSim, attach_server, expected_event
from test_models_e2e import put, wait_for_events

SHAPE = (4, 8, 16)  # channels, windows, samples of the falkenv3 events streamed


def info(url: str) -> dict:
    r = requests.get(f"{url}/connection/info", timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def read_registers(url: str, *registers: int) -> list[str]:
    r = requests.get(f"{url}/board/raw", json={"packages": [f"ad{reg:02x}0000" for reg in registers]}, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["packages"]


def assert_register_answers(answers: list[str], *registers: int) -> None:
    """Register r holds 0x0101 * r; the answer is AD r value id id + the answer stop word."""
    assert len(answers) == len(registers)
    for answer, reg in zip(answers, registers):
        assert answer.startswith(f"ad{reg:02x}{reg:02x}{reg:02x}") and answer.endswith("cafe"), answer
        assert len(answer) == 16, answer


def connect_serial(url: str, sim: BoardSim, **params) -> None:
    put(url, "/connection/serial", params={"port": sim.port, **params})
    put(url, "/server/data-format", params={"model": "falkenv3", "events": "face", "answers": "cafe"})


def test_serial_board_answers_reads_and_every_event_is_recorded_whole(server, server_url):
    count = 1000
    channels, windows, samples = SHAPE
    args = ["--channels", str(channels), "--windows", str(windows), "--samples", str(samples),
            "--rate", "1", "--events", str(count)]
    # No --exit-when-done: the simulator closing its end would hang the port up before the
    # server has read the last bytes.
    with BoardSim(*args, serial=True) as sim:
        connect_serial(server_url, sim, baud_rate=1000000)
        described = info(server_url)
        assert list(described) == ["connected", "connection_type", "connection_info",
                               "state", "reason", "since"]
        assert described["connected"] is True and described["connection_type"] == "serial"
        assert described["connection_info"] == {"port": sim.port, "baud_rate": 1000000, "rts_cts": False}
        assert list(described["connection_info"]) == ["port", "baud_rate", "rts_cts"]
        assert_register_answers(read_registers(server_url, 5, 7, 0xFF), 5, 7, 0xFF)

        metadata = (f"params:\n  model: falkenv3\n  channels: {channels}\n  windows: {windows}\n"
                    f"  samples: {samples}\nregisters: {{}}\n")
        r = requests.post(f"{server_url}/acq", params={"name": "run"}, json={"metadata": metadata}, timeout=10)
        assert r.status_code == 200, r.text
        put(server_url, "/acq/output", params={"name": "run"})
        put(server_url, "/board/raw", json={"packages": ["ae000001"]})
        # Reads while the board streams: their answers come between events on the same line.
        for _ in range(5):
            answers = read_registers(server_url, 0, 9)
            assert answers[0][:6] == "ad0000" and answers[0][6:8] in ("00", "01"), answers[0]
            assert_register_answers(answers[1:], 9)
        path = Path(server.output_directory) / "run"
        wait_for_events(path, count, b"\xfa\xce", timeout=30)
        put(server_url, "/acq/output")
        totals = sim.stop()
    assert totals["events"] == count and totals["send_errors"] == 0 and totals["reads"] == 13

    acq = tarnstore.Acquisition(str(path))
    assert len(acq) == count
    for sequence in range(count):
        raw = acq.raw_event(sequence)["rawdata"]
        assert raw == expected_event(sequence, channels, windows, samples, b"\xfa\xce"), f"event {sequence}"


def test_failed_opens_keep_the_link_there_was(server, server_url):
    missing = {"port": "/dev/ttyUSB97"}  # on the allow-list, not there
    with BoardSim() as udp_board:
        attach_server(server_url, udp_board)
        r = requests.put(f"{server_url}/connection/serial", params=missing, timeout=10)
        assert (r.status_code, r.json()["message"]) == (400, "failed to open a connection")
        assert info(server_url)["connection_type"] == "udp"
        assert_register_answers(read_registers(server_url, 3), 3)

    with BoardSim(serial=True) as sim:
        connect_serial(server_url, sim)
        # The port this server holds is claimed: opening it again fails, and the link stays.
        for params in ({"port": sim.port, "baud_rate": 9600}, missing):
            r = requests.put(f"{server_url}/connection/serial", params=params, timeout=10)
            assert (r.status_code, r.json()["message"]) == (400, "failed to open a connection"), params
            assert info(server_url)["connection_info"] == {"port": sim.port, "baud_rate": 115200, "rts_cts": False}
            assert_register_answers(read_registers(server_url, 4), 4)


def test_settings_of_the_open_serial_link(server, server_url):
    with BoardSim(serial=True) as sim:
        connect_serial(server_url, sim, baud_rate=9600)
        steps = [
            ({"baud_rate": 250000}, 200, {"baud_rate": 250000, "rts_cts": False}),
            ({"rts_cts": 1, "timeout_ms": 200}, 200, {"baud_rate": 250000, "rts_cts": True}),
            ({"rts_cts": 2}, 200, {"baud_rate": 250000, "rts_cts": False}),
            ({"baud_rate": 0}, 500, {"baud_rate": 250000, "rts_cts": False}),
        ]
        for params, status, expected in steps:
            r = requests.put(f"{server_url}/connection/serial", params=params, timeout=10)
            assert r.status_code == status, (params, r.text)
            if status != 200:
                assert r.json()["message"] == "failed to configure connection"
            assert info(server_url)["connection_info"] == {"port": sim.port, **expected}, params
        put(server_url, "/connection/clear")
        assert_register_answers(read_registers(server_url, 6), 6)

    with BoardSim() as udp_board:
        attach_server(server_url, udp_board)
        for params in ({"baud_rate": 9600}, {"rts_cts": 1}, {}):
            r = requests.put(f"{server_url}/connection/serial", params=params, timeout=10)
            assert (r.status_code, r.json()["message"]) == (409, "invalid connection type"), params
        assert info(server_url)["connection_type"] == "udp"


def test_only_serial_devices_on_the_allow_list_open(tmp_path, free_port):
    """A server without added patterns refuses a pseudo-terminal (another user's terminal is
    one) and any other file before opening it; with the pattern added the same port opens."""
    import os
    import pty

    import tarnserve

    master, slave = pty.openpty()
    terminal = os.ttyname(slave)
    notes = tmp_path / "notes"
    notes.write_text("typed input\n")
    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    server.start()
    url = f"http://127.0.0.1:{free_port}"
    try:
        before = os.stat(terminal)
        for port, fragment in [(terminal, "is not in the serial port allow-list (/dev/ttyS*, "),
                               (str(notes), "is not in the serial port allow-list"),
                               ("/dev/null", "is not in the serial port allow-list")]:
            r = requests.put(f"{url}/connection/serial", params={"port": port}, timeout=10)
            assert r.status_code == 400, r.text
            body = r.json()
            assert (body["error_id"], body["message"]) == (1, "invalid arguments")
            assert body["detail"].startswith(f"port: {port} ") and fragment in body["detail"], body
            assert "serial_ports" in body["detail"] and "TARN_SERIAL_PORTS" in body["detail"]
        assert info(url)["connected"] is False
        assert os.stat(terminal).st_mtime == before.st_mtime  # never opened or changed
        r = requests.put(f"{url}/connection/serial", params={"timeout_ms": 5000}, timeout=10)
        assert r.status_code == 400 and "timeout_ms: 5000 is above" in r.json()["detail"], r.text
    finally:
        server.stop()
        os.close(master)
        os.close(slave)

    allowed = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path), serial_ports=["/dev/pts/*"])
    allowed.start()
    try:
        with BoardSim(serial=True) as sim:
            connect_serial(url, sim)
            assert info(url)["connection_info"]["port"] == sim.port
    finally:
        allowed.stop()
