"""The serial, D2XX and D3XX connection endpoints, and listing, against a running server.

A pseudo-terminal stands in for a serial port: the server opens its slave side, and the
test keeps both sides open, so it can read back the terminal settings the server applied.
D2XX and D3XX devices come from the simulated vendor libraries, loaded by server processes
of their own.
"""

from __future__ import annotations

import ctypes.util
import os
import re
import socket
import termios
import time

import pytest
from test_connection_api import get, info, put
from error_bodies import ErrorBody

NOT_CONNECTED_INFO = ('{"connected":false,"connection_type":null,"connection_info":null,'
                      '"state":null,"reason":null,"since":null}')
MAX_U32 = 2**32 - 1


def error_body(error_id: int, message: str) -> ErrorBody:
    return ErrorBody(error_id, message)


INVALID_ARGUMENTS = error_body(1, "invalid arguments")
INVALID_CONNECTION_TYPE = error_body(2, "invalid connection type")
NO_CONNECTION = error_body(4, "there is no connection")
OPEN_FAILED = error_body(5, "failed to open a connection")
WORKERS_NOT_STARTED = error_body(12, "workers were not started")


def devices(url: str) -> list:
    response = get(url, "/connection/list")
    assert response.status_code == 200
    return response.json()["devices"]


class Pty:
    """A pseudo-terminal pair; `path` is the slave's device path, the server's 'port'."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def speed(self) -> tuple[int, int]:
        attributes = termios.tcgetattr(self.slave)
        return attributes[4], attributes[5]

    def rts_cts(self) -> bool:
        return bool(termios.tcgetattr(self.slave)[2] & termios.CRTSCTS)

    def close(self):
        os.close(self.slave)
        os.close(self.master)


@pytest.fixture
def pty():
    port = Pty()
    yield port
    port.close()


@pytest.fixture
def udp_link(server_url):
    """An open UDP link to a loopback socket playing the board; yields its description."""
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    response = put(server_url, "/connection/udp", board=f"127.0.0.1:{board.getsockname()[1]}",
                   receiver="127.0.0.1:0")
    assert response.status_code == 200, response.text
    yield info(server_url)
    put(server_url, "/connection/disconnect")
    board.close()


def connect_serial(url: str, port: Pty, **params) -> None:
    response = put(url, "/connection/serial", port=port.path, **params)
    assert (response.status_code, response.text) == (200, "null")


# (path, query) sent with no link open, and the answer.
WITHOUT_A_LINK = [
    ("/connection/serial", {}, 409, INVALID_CONNECTION_TYPE),
    ("/connection/serial", {"baud_rate": 9600, "rts_cts": 1, "timeout_ms": 5}, 409, INVALID_CONNECTION_TYPE),
    ("/connection/d2xx", {}, 409, NO_CONNECTION),
    ("/connection/d2xx", {"baud_rate": 9600, "rts_cts": 1}, 409, NO_CONNECTION),
    ("/connection/d3xx", {}, 409, NO_CONNECTION),
    ("/connection/d3xx", {"read_timeout_ms": 5, "write_timeout_ms": 5}, 409, NO_CONNECTION),
    ("/connection/clear", {}, 409, NO_CONNECTION),
    ("/connection/disconnect", {}, 200, None),
]


def test_without_a_link(server_url):
    for path, query, status, body in WITHOUT_A_LINK:
        response = put(server_url, path, **query)
        assert (response.status_code, response.json()) == (status, body), (path, query)
    assert get(server_url, "/connection/info").text == NOT_CONNECTED_INFO


def test_serial_connect_and_configure_on_a_pty(server_url, pty):
    connect_serial(server_url, pty)
    described = info(server_url)
    assert described["connection_type"] == "serial"
    assert list(described["connection_info"].items()) == [
        ("port", pty.path), ("baud_rate", 115200), ("rts_cts", False)]
    assert pty.speed() == (termios.B115200, termios.B115200)

    # The port is opened exclusively and the new link is opened before the old one closes.
    put(server_url, "/connection/disconnect")
    connect_serial(server_url, pty, baud_rate=9600)
    assert info(server_url)["connection_info"]["baud_rate"] == 9600
    assert pty.speed() == (termios.B9600, termios.B9600)

    # Reconfiguring the open port: each step is seen in the description and on the port.
    # Flow control is on for 1 only.
    steps = [
        ({"baud_rate": 57600}, 57600, False),
        ({"rts_cts": 1}, 57600, True),
        ({"rts_cts": 0}, 57600, False),
        ({"rts_cts": 1, "timeout_ms": 50}, 57600, True),
        ({"rts_cts": 2}, 57600, False),
        ({"rts_cts": 1}, 57600, True),
        ({"rts_cts": 255, "baud_rate": 19200}, 19200, False),
        ({}, 19200, False),
    ]
    for query, baud_rate, rts_cts in steps:
        response = put(server_url, "/connection/serial", **query)
        assert (response.status_code, response.text) == (200, "null"), query
        assert info(server_url)["connection_info"] == {
            "port": pty.path, "baud_rate": baud_rate, "rts_cts": rts_cts}, query
        assert pty.rts_cts() is rts_cts, query
    assert pty.speed() == (termios.B19200, termios.B19200)

    # Reconnecting starts from the defaults again.
    put(server_url, "/connection/disconnect")
    connect_serial(server_url, pty)
    assert info(server_url)["connection_info"] == {"port": pty.path, "baud_rate": 115200, "rts_cts": False}


# Requests for a link of another kind than the open UDP one.
OTHER_KIND = [
    ("/connection/serial", {}),
    ("/connection/serial", {"baud_rate": 9600}),
    ("/connection/serial", {"rts_cts": 1}),
    ("/connection/d2xx", {}),
    ("/connection/d2xx", {"baud_rate": 9600}),
    ("/connection/d3xx", {"read_timeout_ms": 5, "write_timeout_ms": 5}),
]


def test_configuring_another_kind_of_link_leaves_it_untouched(server_url, udp_link):
    for path, query in OTHER_KIND:
        response = put(server_url, path, **query)
        assert (response.status_code, response.json()) == (409, INVALID_CONNECTION_TYPE), (path, query)
        assert info(server_url) == udp_link, (path, query)


def test_failed_opens_keep_the_previous_link(server_url, udp_link, pty, tmp_path):
    not_a_tty = tmp_path / "plain-file"
    not_a_tty.write_bytes(b"")
    # Paths that are no serial port on the allow-list are refused before anything is opened;
    # ports on it that cannot be opened fail to open. Either way the link stays.
    attempts = [
        ("/connection/serial", {"port": str(tmp_path / "no-such-port")}, INVALID_ARGUMENTS),
        ("/connection/serial", {"port": str(tmp_path / "no-such-port"), "baud_rate": 9600, "rts_cts": 1},
         INVALID_ARGUMENTS),
        ("/connection/serial", {"port": str(not_a_tty)}, INVALID_ARGUMENTS),
        ("/connection/serial", {"port": str(tmp_path)}, INVALID_ARGUMENTS),
        ("/connection/serial", {"port": ""}, INVALID_ARGUMENTS),
        ("/connection/serial", {"port": "/dev/ttyUSB97"}, OPEN_FAILED),
        ("/connection/d2xx", {"serial_number": "TARN-NO-SUCH-DEVICE", "baud_rate": 9600, "rts_cts": 1},
         OPEN_FAILED),
    ]
    for kept in (udp_link, None):
        if kept is None:
            connect_serial(server_url, pty, baud_rate=9600)
            kept = info(server_url)
            # The open port itself: it is held exclusively, and the new link opens first.
            attempts.append(("/connection/serial", {"port": pty.path}, OPEN_FAILED))
        for path, query, refusal in attempts:
            response = put(server_url, path, **query)
            assert (response.status_code, response.json()) == (400, refusal), (path, query)
            assert info(server_url) == kept, (path, query)
    assert not_a_tty.read_bytes() == b""


def test_d3xx_connect_fails_after_its_retries_and_drops_the_open_link(server_url, udp_link):
    started = time.monotonic()
    response = put(server_url, "/connection/d3xx", serial_number="FT601TEST",
                   read_timeout_ms=5, write_timeout_ms=5)
    elapsed = time.monotonic() - started
    assert (response.status_code, response.json()) == (400, OPEN_FAILED)
    # The open is retried for 800 ms before it gives up.
    assert elapsed >= 0.75, elapsed
    assert get(server_url, "/connection/info").text == NOT_CONNECTED_INFO


DESERIALIZE = "Failed to deserialize query string: "
# (path, query, status, JSON body or the start of a plain-text refusal)
TIMEOUTS = [
    ("/connection/d2xx", {"read_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d2xx", {"write_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d3xx", {"read_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d3xx", {"serial_number": "FT601TEST", "write_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d2xx", {"read_timeout_ms": 2**64, "write_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d2xx", {"read_timeout_ms": -1, "write_timeout_ms": 5}, 400, DESERIALIZE),
    ("/connection/d2xx", {"read_timeout_ms": MAX_U32 + 1, "write_timeout_ms": 5}, 400, INVALID_ARGUMENTS),
    ("/connection/d2xx", {"read_timeout_ms": 5, "write_timeout_ms": 2**64 - 1}, 400, INVALID_ARGUMENTS),
    ("/connection/d3xx", {"read_timeout_ms": MAX_U32 + 1, "write_timeout_ms": 5}, 400, INVALID_ARGUMENTS),
    # Refused before any connect: the open link stays.
    ("/connection/d2xx", {"serial_number": "X", "read_timeout_ms": 5, "write_timeout_ms": MAX_U32 + 1},
     400, INVALID_ARGUMENTS),
    ("/connection/d3xx", {"serial_number": "X", "read_timeout_ms": MAX_U32 + 1, "write_timeout_ms": 5},
     400, INVALID_ARGUMENTS),
    # The largest values the devices take pass on to the link check.
    ("/connection/d2xx", {"read_timeout_ms": MAX_U32, "write_timeout_ms": MAX_U32}, 409, INVALID_CONNECTION_TYPE),
    ("/connection/d3xx", {"read_timeout_ms": MAX_U32, "write_timeout_ms": 0}, 409, INVALID_CONNECTION_TYPE),
]


def test_timeouts_come_in_pairs_of_32_bit_values(server_url, udp_link):
    for path, query, status, expected in TIMEOUTS:
        response = put(server_url, path, **query)
        assert response.status_code == status, (path, query, response.text)
        if isinstance(expected, str):
            assert response.text.startswith(expected), (path, query, response.text)
        else:
            assert response.json() == expected, (path, query)
        assert info(server_url) == udp_link, (path, query)


def test_clear_on_a_serial_link(server_url, pty):
    connect_serial(server_url, pty)
    response = put(server_url, "/connection/clear")
    assert (response.status_code, response.json()) == (412, WORKERS_NOT_STARTED)
    assert info(server_url)["connection_type"] == "serial"

    response = put(server_url, "/server/data-format", model="falkenv3", events="eeee", answers="aaaa")
    assert response.status_code == 200, response.text
    response = put(server_url, "/connection/clear")
    assert (response.status_code, response.text) == (200, "null")
    assert info(server_url)["connection_type"] == "serial"


def test_list_adds_the_open_serial_port_at_the_end(server_url, pty, udp_link):
    # An open UDP link adds nothing.
    enumerated = devices(server_url)
    assert {"Serial": {"port": pty.path}} not in enumerated

    connect_serial(server_url, pty)
    listed = devices(server_url)
    assert listed == enumerated + [{"Serial": {"port": pty.path}}]

    put(server_url, "/connection/disconnect")
    assert devices(server_url) == enumerated


def span_errors(out: str, span: str) -> list[str]:
    return [line for line in out.splitlines() if f" {span}: " in line and " ERROR " in line]


def test_each_connect_endpoint_logs_its_payload(server_url, capfd, tmp_path):
    missing = str(tmp_path / "no-such-port")
    requests_and_payloads = [
        ("/connection/udp", {"board": "localhost:1", "receiver": "127.0.0.1:0"}, "connect_udp",
         'payload=UdpConnectionAddress { board: "localhost:1", receiver: "127.0.0.1:0" }'),
        ("/connection/serial", {"port": missing, "baud_rate": 9600, "rts_cts": 2}, "configure_serial",
         f'payload=SerialConfiguration {{ port: Some("{missing}"), baud_rate: Some(9600), rts_cts: Some(2), '
         "timeout_ms: None }"),
        ("/connection/d2xx", {"baud_rate": 300, "read_timeout_ms": 7, "write_timeout_ms": 8}, "configure_d2xx",
         "payload=D2xxConfiguration { serial_number: None, baud_rate: Some(300), rts_cts: None, "
         "timeouts: Some(D2xxTimeouts { read_timeout_ms: 7, write_timeout_ms: 8 }) }"),
        ("/connection/d3xx", {}, "connect_d3xx",
         "payload=D3xxConfiguration { serial_number: None, timeouts: None }"),
    ]
    for path, query, span, payload in requests_and_payloads:
        capfd.readouterr()
        response = put(server_url, path, **query)
        assert response.status_code in (400, 409), (path, response.text)
        out = capfd.readouterr().out
        lines = span_errors(out, span)
        assert len(lines) == 1, out
        assert f"error={response.json()['message']}" in lines[0]
        assert payload in lines[0], lines[0]
        assert re.search(r" state=ServerState \{", lines[0]), lines[0]


RESPONSES = {"200": "Successfully connected", "400": "Connection could not be established",
             "409": "Attempted to reconfigure a non-existent connection"}
RTS_CTS = ("Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
           "RTS/CTS flow control.\n\n")
SERIAL_NUMBER = "The serial number. If specified, this will close and reopen the connection."
BAUD_RATE = "The baud rate. If provided, this will adjust the baud rate."

# path: (operation id, summary, start of the description, parameters: name -> start of its description)
DEVICE_OPERATIONS = {
    "/connection/serial": (
        "configure_serial", "Connect to a board over a serial port.",
        "Connect to a board over a serial port.\n\n"
        "This method can also be used to configure an open connection, as long\n"
        'as the "port" field is not provided.\n\n'
        "If connecting, this method will disconnect any open connection before\n"
        "attempting to connect.\n",
        {"port": "The serial port. If specified, this will close and reopen the connection.",
         "baud_rate": BAUD_RATE,
         "rts_cts": RTS_CTS,
         "timeout_ms": "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout."},
    ),
    "/connection/d2xx": (
        "configure_d2xx", "Connect to a board through D2XX.",
        "Connect to a board through D2XX.\n\n"
        "This method can also be used to configure an open connection, as long\n"
        'as the "serial_number" field is not provided.\n\n'
        "If connecting, this method will disconnect any open connection before\n"
        "attempting to connect.\n",
        {"serial_number": SERIAL_NUMBER, "baud_rate": BAUD_RATE, "rts_cts": RTS_CTS,
         "read_timeout_ms": "The read timeout in milliseconds.",
         "write_timeout_ms": "The write timeout in milliseconds."},
    ),
    "/connection/d3xx": (
        "connect_d3xx", "Connect to a board through D3XX",
        "Connect to a board through D3XX",
        {"serial_number": SERIAL_NUMBER,
         "read_timeout_ms": "The read timeout in milliseconds.",
         "write_timeout_ms": "The write timeout in milliseconds."},
    ),
}


def test_openapi_entries_of_the_device_endpoints(server_url):
    document = get(server_url, "/openapi.json").json()
    for path, (operation_id, summary, description, parameters) in DEVICE_OPERATIONS.items():
        operation = document["paths"][path]["put"]
        assert operation["operationId"] == operation_id
        assert operation["tags"] == ["connection"]
        assert operation["summary"].startswith(summary), operation_id
        assert operation["description"].startswith(description), operation_id
        documented = {code: r["description"] for code, r in operation["responses"].items()}
        assert RESPONSES.items() <= documented.items(), operation_id
        assert "content" not in operation["responses"]["200"]
        # Every parameter is optional and travels in the query string.
        listed = {p["name"]: p for p in operation["parameters"]}
        assert list(listed) == list(parameters), operation_id
        for name, text in parameters.items():
            assert (listed[name]["in"], listed[name]["required"]) == ("query", False), (operation_id, name)
            assert listed[name]["description"].startswith(text), (operation_id, name)
        # The parameter schemas bound what the query model takes.
        if "rts_cts" in listed:
            assert listed["rts_cts"]["schema"]["maximum"] == 255
            # A second paragraph says why a flag is an integer.
            assert len(listed["rts_cts"]["description"]) > len(RTS_CTS)


# The D2XX and D3XX parts of the list, from server processes that load the simulated vendor
# libraries (a library, once loaded, stays for the life of its process).

@pytest.fixture
def vendor_server(tmp_path):
    """Starts server processes with the given simulated devices; `d3xx=False` leaves the D3XX
    library out, `failing` names entry points that always fail. Yields a function returning
    (url, log directory)."""
    from conftest import pick_free_port
    from ftdi_sim import ServerProcess, fake_libraries

    fakes = fake_libraries()
    started = []

    def start(d2xx_devices: str, d3xx_devices: str = "", d3xx: bool = True, failing: str = ""):
        home = tmp_path / f"home{len(started)}"
        output = home / "acquisitions"
        output.mkdir(parents=True)
        env = {"XDG_DATA_HOME": str(home), "TARN_D2XX_LIBRARY": fakes["fake_ftd2xx"],
               "TARN_FAKE_D2XX_DEVICES": d2xx_devices, "TARN_FAKE_D3XX_DEVICES": d3xx_devices}
        if d3xx:
            env["TARN_D3XX_LIBRARY"] = fakes["fake_ftd3xx"]
        if failing:
            env["TARN_FAKE_FAIL"] = failing
        server = ServerProcess(pick_free_port(), str(output), env)
        started.append(server)
        return server.url, home

    yield start
    for server in started:
        server.stop()


def vendor_entries(listed: list) -> list:
    kinds = [next(iter(entry)) for entry in listed]
    order = {"Serial": 0, "D2xx": 1, "D3xx": 2}
    assert [order[k] for k in kinds] == sorted(order[k] for k in kinds), kinds
    return [entry for entry in listed if "Serial" not in entry]


def d2xx_entry(serial: str, index: int, description: str) -> dict:
    return {"D2xx": {"serial_number": serial, "com_port": None, "index": index, "description": description}}


def log_lines(home, *words: str) -> list[str]:
    lines = []
    for path in sorted((home / "Tarnwick" / "logs").glob("*")):
        lines += [line for line in path.read_text().splitlines() if all(w in line for w in words)]
    return lines


def test_list_of_vendor_devices(vendor_server):
    url, home = vendor_server("A1|Board A;!BUSY|;B2|Board B", "C3|FT601 bridge;!BUSY3|")
    expected = [d2xx_entry("A1", 0, "Board A"), d2xx_entry("B2", 2, "Board B"),
                {"D3xx": {"serial_number": "C3", "description": "FT601 bridge"}}]
    assert vendor_entries(devices(url)) == expected

    # The open D2XX device leaves the library's list and comes once more at the end.
    response = put(url, "/connection/d2xx", serial_number="B2")
    assert response.status_code == 200, response.text
    listed = devices(url)
    assert listed[-1] == d2xx_entry("B2", 0, "Board B")
    assert vendor_entries(listed[:-1]) == [expected[0], expected[2]]
    assert log_lines(home, " ERROR ") == []


def test_list_without_the_d3xx_library(vendor_server):
    if ctypes.util.find_library("ftd3xx"):
        pytest.skip("a D3XX library is installed on this machine")
    url, home = vendor_server("A1|Board A", "C3|FT601 bridge", d3xx=False)
    assert vendor_entries(devices(url)) == [d2xx_entry("A1", 0, "Board A")]
    # The log is written by a thread of its own.
    deadline = time.monotonic() + 5
    while not log_lines(home, "list_d3xx_devices") and time.monotonic() < deadline:
        time.sleep(0.05)
    failures = log_lines(home, " ERROR ", "error=failed to list devices")
    assert len(failures) == 1, failures
    assert "list_d3xx_devices" in failures[0]


def test_configuring_an_open_d2xx_device(vendor_server):
    url, _ = vendor_server("B2|Board B", failing="FT_Purge")
    response = put(url, "/connection/d2xx", serial_number="B2", baud_rate=9600)
    assert (response.status_code, response.text) == (200, "null")
    steps = [
        ({"rts_cts": 1, "read_timeout_ms": 5, "write_timeout_ms": 5}, 9600, True),
        ({"baud_rate": 1000000}, 1000000, True),
        ({"rts_cts": 2}, 1000000, False),
        ({}, 1000000, False),
    ]
    for query, baud_rate, rts_cts in steps:
        response = put(url, "/connection/d2xx", **query)
        assert (response.status_code, response.text) == (200, "null"), query
        assert info(url) == {"connected": True, "connection_type": "d2xx", "connection_info": {
            "serial_number": "B2", "com_port": None, "baud_rate": baud_rate, "rts_cts": rts_cts},
            "state": "up", "reason": None, "since": None}, query
    described = info(url)

    for path, query in [("/connection/serial", {"baud_rate": 9600}),
                        ("/connection/d3xx", {"read_timeout_ms": 5, "write_timeout_ms": 5})]:
        response = put(url, path, **query)
        assert (response.status_code, response.json()) == (409, INVALID_CONNECTION_TYPE), path
    # The device refuses to purge its buffers: the link stays as it was.
    response = put(url, "/connection/clear")
    assert (response.status_code, response.json()) == (500, error_body(0, "unknown error occurred"))
    assert info(url) == described
