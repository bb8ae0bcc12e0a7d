"""D2XX and D3XX links end to end: a server process that loads the simulated vendor libraries,
the board simulator on a pseudo-terminal behind the simulated device, and the HTTP API on top."""

from __future__ import annotations

import time

import pytest
import requests

import tarnstore
from boardsim import BoardSim, event_sequence, expected_event
from conftest import pick_free_port
from ftdi_sim import ServerProcess, fake_libraries
from tarnserve._demo import CHANNELS, METADATA, SAMPLES, WINDOWS

EVENTS = 200
STOP = b"\xfa\xce"


def put(url: str, path: str, **params) -> requests.Response:
    return requests.put(url + path, params=params, timeout=10)


def ok(r: requests.Response) -> None:
    assert (r.status_code, r.json()) == (200, None), r.text


@pytest.fixture
def setup(tmp_path):
    """The simulator on a pty, listed by both simulated libraries as BOARD1, with BUSY open
    elsewhere."""
    fakes = fake_libraries()
    output = tmp_path / "acquisitions"
    output.mkdir()
    shape = ["--channels", str(CHANNELS), "--windows", str(WINDOWS), "--samples", str(SAMPLES)]
    with BoardSim(*shape, "--events", str(EVENTS), "--event-stop", STOP.hex(), serial=True) as board:
        devices = f"BOARD1|Simulated board|{board.port};!BUSY|"
        env = {
            "TARN_D2XX_LIBRARY": fakes["fake_ftd2xx"],
            "TARN_D3XX_LIBRARY": fakes["fake_ftd3xx"],
            "TARN_FAKE_D2XX_DEVICES": devices,
            "TARN_FAKE_D3XX_DEVICES": devices,
        }
        with ServerProcess(pick_free_port(), str(output), env) as server:
            yield server.url, board, output


EXPECTED_INFO = {
    "d2xx": {"serial_number": "BOARD1", "com_port": None, "baud_rate": 115200, "rts_cts": False},
    "d3xx": {"serial_number": "BOARD1", "description": "Simulated board"},
}


@pytest.mark.parametrize("kind", ["d2xx", "d3xx"])
def test_connect_read_registers_and_record(setup, kind):
    url, board, output = setup
    ok(put(url, f"/connection/{kind}", serial_number="BOARD1"))
    info = requests.get(url + "/connection/info", timeout=10).json()
    assert info == {"connected": True, "connection_type": kind, "connection_info": EXPECTED_INFO[kind],
                    "state": "up", "reason": None, "since": None}

    ok(put(url, "/server/data-format", model="falkenv3", events=STOP.hex(), answers="cafe"))
    r = requests.get(url + "/board/raw", json={"packages": ["ad050000", "ad070000", "ad7f0000"]}, timeout=10)
    assert r.status_code == 200, r.text
    answers = [bytes.fromhex(a) for a in r.json()["packages"]]
    # Register r holds 0x0101 * r; the answer is AD r value id id + the answer stop word.
    assert [a[:4] for a in answers] == [b"\xad\x05\x05\x05", b"\xad\x07\x07\x07", b"\xad\x7f\x7f\x7f"]
    assert all(len(a) == 8 and a.endswith(b"\xca\xfe") for a in answers)

    r = requests.post(url + "/acq", params={"name": "run"}, json={"metadata": METADATA}, timeout=10)
    assert r.status_code == 200, r.text
    ok(requests.put(url + "/acq/output", params={"name": "run"}, timeout=10))
    ok(requests.put(url + "/board/raw", json={"packages": ["ae000001"]}, timeout=10))

    deadline = time.monotonic() + 30
    events: list[bytes] = []
    while time.monotonic() < deadline:
        try:
            acq = tarnstore.Acquisition(str(output / "run"))
            if len(acq) >= EVENTS and acq.raw_event(EVENTS - 1)["rawdata"][-2:] == STOP:
                events = [acq.raw_event(i)["rawdata"] for i in range(len(acq))]
                break
        except Exception:
            pass
        time.sleep(0.1)
    assert board.stop()["events"] == EVENTS
    assert [event_sequence(e) for e in events] == list(range(EVENTS))
    for sequence, event in enumerate(events):
        assert event == expected_event(sequence, CHANNELS, WINDOWS, SAMPLES, STOP), sequence


@pytest.mark.parametrize("kind", ["d2xx", "d3xx"])
def test_a_device_that_cannot_be_opened_is_refused(setup, kind):
    url, _, _ = setup
    for serial in ["BUSY", "ABSENT"]:
        r = put(url, f"/connection/{kind}", serial_number=serial)
        assert r.status_code == 400, r.text
        assert r.json()["message"] == "failed to open a connection"
    assert requests.get(url + "/connection/info", timeout=10).json()["connected"] is False
