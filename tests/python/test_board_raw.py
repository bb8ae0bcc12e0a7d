"""PUT /server/data-format and GET/PUT /board/raw against a running server, with a small
stand-in board on loopback UDP that answers read commands."""

from __future__ import annotations

import socket
import threading
import time

import pytest
import requests

from conftest import pick_free_port
from error_bodies import ErrorBody

HEADER = bytes(16)  # the link's datagram header, stripped by the server's reader
EVENTS = "faceface"
ANSWERS = "cafe"


class StandInBoard:
    """Receives command datagrams; answers each read command (0xAD, id in bytes 2-3) with
    AD 00 00 00 <id> 11 CA FE unless `silent`. Stops by itself after `lifetime` seconds."""

    def __init__(self, lifetime: float = 30.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.silent = False
        self.received: list[bytes] = []
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                data, sender = self.sock.recvfrom(65535)
            except TimeoutError:
                continue
            self.received.append(data)
            if not self.silent and len(data) >= 4 and data[0] == 0xAD:
                answer = bytes([0xAD, 0, 0, 0, data[2], data[3], 0x11, 0xCA, 0xFE])
                self.sock.sendto(HEADER + answer, sender)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def board(server_url):
    """A stand-in board connected over UDP, with the data format set."""
    stand_in = StandInBoard()
    receiver = pick_free_port()
    r = requests.put(
        f"{server_url}/connection/udp",
        params={"board": f"127.0.0.1:{stand_in.port}", "receiver": f"127.0.0.1:{receiver}"},
        timeout=10,
    )
    assert r.status_code == 200, r.text
    r = requests.put(
        f"{server_url}/server/data-format",
        params={"model": "falkenv3", "events": EVENTS, "answers": ANSWERS},
        timeout=10,
    )
    assert r.status_code == 200, r.text
    yield stand_in
    stand_in.close()


def error(kind: int, message: str) -> ErrorBody:
    return ErrorBody(kind, message)


INVALID_ARGUMENTS = error(1, "invalid arguments")
NOT_CONNECTED = error(4, "there is no connection")


@pytest.mark.parametrize(
    "params, status, body",
    [
        ({"model": "falkenv3", "events": "FACEFACE", "answers": "CAFE"}, 200, None),
        ({"model": "falkenv3", "events": "faceface", "answers": "cafe"}, 200, None),
        ({"model": "anything at all", "events": "beef", "answers": "cafe"}, 200, None),
        ({"model": "falkenv3", "events": "", "answers": ""}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "", "answers": "cafe"}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "face", "answers": ""}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "FACE", "answers": "face"}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "0xFACE", "answers": "cafe"}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "ABC", "answers": "cafe"}, 400, INVALID_ARGUMENTS),
        ({"model": "falkenv3", "events": "face", "answers": "ca fe"}, 400, INVALID_ARGUMENTS),
    ],
)
def test_data_format_values(server_url, params, status, body):
    r = requests.put(f"{server_url}/server/data-format", params=params, timeout=10)
    assert r.status_code == status, r.text
    assert r.json() == body


@pytest.mark.parametrize(
    "query",
    ["model=falkenv3&events=face", "model=a&model=b&events=face&answers=cafe"],
)
def test_data_format_missing_or_repeated_key(server_url, query):
    r = requests.put(f"{server_url}/server/data-format?{query}", timeout=10)
    assert r.status_code == 400
    assert r.text.startswith("Failed to deserialize query string: ")


def test_data_format_is_documented(server_url):
    doc = requests.get(f"{server_url}/openapi.json", timeout=10).json()
    op = doc["paths"]["/server/data-format"]["put"]
    assert op["operationId"] == "set_packager_configuration"
    assert op["tags"] == ["config"]
    assert op["description"].endswith("\n\nSetting the stop words will also (re)start the packager.")
    assert {p["name"]: p["description"] for p in op["parameters"]} == {
        "model": "Board model",
        "events": "Hex-encoded stop word for events.",
        "answers": "Hex-encoded stop word for answers.",
    }
    assert {k: v["description"] for k, v in op["responses"].items()}.items() >= {
        "200": "Set stop words successfully",
        "400": "Stop words were not valid hex",
    }.items()
    # Only hexadecimal text of at least one whole byte is valid.
    for parameter in op["parameters"][1:]:
        assert parameter["schema"]["pattern"] == "^([0-9a-fA-F]{2})*$" and parameter["schema"]["minLength"] == 2


def test_board_endpoints_are_documented(server_url):
    doc = requests.get(f"{server_url}/openapi.json", timeout=10).json()
    write, read = doc["paths"]["/board/raw"]["put"], doc["paths"]["/board/raw"]["get"]
    assert (write["operationId"], write["summary"]) == ("write", "Send non-read command(s) to the board.")
    assert (read["operationId"], read["summary"]) == ("read", "Read register(s) on the board")
    assert read["description"].startswith("Read register(s) on the board\n\nSends one or more \"read\" commands")
    assert "they do not support command IDs." in write["description"]
    described = lambda op: {k: v["description"] for k, v in op["responses"].items()}  # noqa: E731
    assert described(write).items() >= {
        "200": "Data written successfully",
        "409": "No board connection",
        "500": "Server failed to write data",
    }.items()
    assert described(read).items() >= {
        "200": "Read data successfully",
        "408": "Board did not send a response in time",
        "409": "No board connection",
        "500": "Server failed to read data",
    }.items()
    # Refusals of the body and of bad hex are listed too, in the media type they come in.
    for op in (write, read):
        assert {"400", "413", "415", "422"} <= set(op["responses"])
        assert set(op["responses"]["400"]["content"]) == {"application/json", "text/plain"}
        assert set(op["responses"]["415"]["content"]) == {"text/plain"}
        assert set(op["responses"]["413"]["content"]) == {"text/plain"}
    # A browser cannot send a body with GET: the page offers the commands as a parameter.
    assert "requestBody" not in read
    (commands,) = read["parameters"]
    assert (commands["name"], commands["in"], commands["style"], commands["explode"]) == (
        "commands", "query", "form", False)
    schema = doc["components"]["schemas"]["DataPackages"]
    assert schema["description"] == (
        "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events."
    )
    assert schema["properties"]["packages"]["description"] == "Hex-encoded data packages"


def test_without_a_link(server_url):
    url = f"{server_url}/board/raw"
    r = requests.get(url, json={"packages": []}, timeout=10)
    assert (r.status_code, r.json()) == (409, NOT_CONNECTED)
    r = requests.put(url, json={"packages": []}, timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    r = requests.put(url, json={"packages": ["ad00"]}, timeout=10)
    assert (r.status_code, r.json()) == (409, NOT_CONNECTED)


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize(
    "body, content_type, status",
    [
        ('{"packages": "ad00"}', "application/json", 422),
        ('{"commands": []}', "application/json", 422),
        ('{"packages": [', "application/json", 400),
        ('{"packages": []}', "text/plain", 415),
    ],
)
def test_malformed_bodies_are_rejected(server_url, method, body, content_type, status):
    r = requests.request(
        method, f"{server_url}/board/raw", data=body, headers={"Content-Type": content_type}, timeout=10
    )
    assert r.status_code == status


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize("bad", ["ad0", "zz", "0xad00", "ad 00"])
def test_invalid_hex_sends_nothing(server_url, board, method, bad):
    r = requests.request(method, f"{server_url}/board/raw", json={"packages": ["ad000000", bad]}, timeout=10)
    assert (r.status_code, r.json()) == (400, INVALID_ARGUMENTS)
    time.sleep(0.1)
    assert board.received == []


def test_write_sends_commands_in_order(server_url, board):
    r = requests.put(f"{server_url}/board/raw", json={"packages": ["01", "A2b3", "c4"]}, timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    deadline = time.monotonic() + 5
    while len(board.received) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert board.received == [b"\x01", b"\xa2\xb3", b"\xc4"]


def test_read_returns_answers_in_command_order(server_url, board):
    commands = ["AD000000", "ad01FFFF", "AD020000"]
    r = requests.get(f"{server_url}/board/raw", json={"packages": commands}, timeout=10)
    assert r.status_code == 200, r.text
    answers = r.json()["packages"]
    assert len(board.received) == 3
    ids = [int.from_bytes(c[2:4], "big") for c in board.received]
    # Bytes 2-3 carry fresh ids, ascending in command order; the rest is unchanged.
    assert [c[:2] for c in board.received] == [b"\xad\x00", b"\xad\x01", b"\xad\x02"]
    assert all(b - a == 1 for a, b in zip(ids, ids[1:])) and 0 not in ids
    assert answers == [f"ad000000{i:04x}11cafe" for i in ids]


def test_read_times_out_after_50_ms_per_command(server_url, board):
    board.silent = True
    start = time.monotonic()
    r = requests.get(f"{server_url}/board/raw", json={"packages": ["ad000000"] * 3}, timeout=10)
    took = time.monotonic() - start
    assert (r.status_code, r.json()) == (408, error(13, "timed out while waiting for a response"))
    assert took >= 0.15
    assert len(board.received) == 3


@pytest.mark.parametrize(
    "query, status, body",
    [
        ("commands=AD000000,ad01FFFF", 200, 2),
        ("commands=", 200, 0),
        ("commands=ad000000&commands=ad000000", 400, None),
        ("commands=ad000000,,ad000000", 400, None),
        ("commands=ad0", 400, INVALID_ARGUMENTS),
        ("commands=ad00+00", 400, INVALID_ARGUMENTS),
    ],
)
def test_read_takes_the_commands_from_the_query(server_url, board, query, status, body):
    # The query wins over a body: this body alone would be refused.
    r = requests.get(f"{server_url}/board/raw?{query}", data="not json", timeout=10)
    assert r.status_code == status, r.text
    if isinstance(body, int):
        answers = r.json()["packages"]
        assert len(answers) == body and all(a.endswith("11cafe") for a in answers)
        assert [c[:2] for c in board.received] == [b"\xad\x00", b"\xad\x01"][:body]
    elif body is None:
        assert r.text.startswith("Failed to deserialize query string: ")
    else:
        assert r.json() == body
        assert board.received == []


@pytest.mark.parametrize(
    "commands, offender",
    [
        (["ad000000", "01ff", "ad010000"], 'packages[1] "01ff"'),
        (["02"], 'packages[0] "02"'),
        (["ad000000", ""], 'packages[1] ""'),
    ],
)
def test_read_sends_only_read_commands(server_url, board, commands, offender):
    r = requests.get(f"{server_url}/board/raw", json={"packages": commands}, timeout=10)
    assert (r.status_code, r.json()) == (400, INVALID_ARGUMENTS)
    assert r.json()["detail"].startswith(offender + " is not a read command")
    if all(commands):
        r = requests.get(f"{server_url}/board/raw", params={"commands": ",".join(commands)}, timeout=10)
        assert r.status_code == 400 and r.json()["detail"].startswith(offender)
    time.sleep(0.1)
    assert board.received == []


@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_more_commands_than_the_cap_are_refused_unsent(server_url, board, method):
    url = f"{server_url}/board/raw"
    r = requests.request(method, url, json={"packages": ["ad000000"] * 4097}, timeout=10)
    assert (r.status_code, r.json()) == (400, INVALID_ARGUMENTS)
    assert r.json()["detail"] == ("the request holds 4097 or more commands; at most 4096 are taken "
                                  "per request")
    # Values the model would ignore count too: they cost as much to decode.
    r = requests.request(method, url, json={"packages": ["ad000000"], "junk": [0] * 5000}, timeout=10)
    assert r.status_code == 400 and "JSON values" in r.json()["detail"]
    if method == "GET":
        r = requests.get(url, params={"commands": ",".join(["ad000000"] * 4097)}, timeout=10)
        assert r.status_code == 400 and "at most 4096" in r.json()["detail"]
    time.sleep(0.1)
    assert board.received == []


def test_refused_format_keeps_the_running_packager(server_url, board):
    r = requests.put(
        f"{server_url}/server/data-format",
        params={"model": "falkenv3", "events": "face", "answers": "0xbeef"},
        timeout=10,
    )
    assert r.status_code == 400
    # Answers are still cut at CA FE: the old configuration runs on.
    r = requests.get(f"{server_url}/board/raw", json={"packages": ["ad000000"]}, timeout=10)
    assert r.status_code == 200, r.text
    assert r.json()["packages"][0].endswith("11cafe")
