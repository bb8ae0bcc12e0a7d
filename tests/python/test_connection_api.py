"""The /connection endpoints against a running server and loopback UDP boards."""

from __future__ import annotations

import socket
import subprocess
import sys

import pytest
import requests

from error_bodies import ErrorBody

NOT_CONNECTED_INFO = ('{"connected":false,"connection_type":null,"connection_info":null,'
                      '"state":null,"reason":null,"since":null}')


def error_body(error_id: int, message: str) -> ErrorBody:
    return ErrorBody(error_id, message)


@pytest.fixture
def board():
    """A UDP socket on 127.0.0.1 playing the board."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(2.0)
    yield sock
    sock.close()


def board_address(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def put(url: str, path: str, **params) -> requests.Response:
    return requests.put(url + path, params=params, timeout=15)


def get(url: str, path: str) -> requests.Response:
    return requests.get(url + path, timeout=15)


def info(url: str) -> dict:
    response = get(url, "/connection/info")
    assert response.status_code == 200
    return response.json()


def connect(url: str, board_sock: socket.socket, receiver: str = "127.0.0.1:0") -> requests.Response:
    return put(url, "/connection/udp", board=board_address(board_sock), receiver=receiver)


def test_info_without_a_link_has_null_keys(server_url):
    response = get(server_url, "/connection/info")
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    assert response.text == NOT_CONNECTED_INFO


def test_connect_describe_send_and_disconnect(server_url, board):
    response = connect(server_url, board)
    assert response.status_code == 200
    assert response.text == "null"

    described = info(server_url)
    assert list(described) == ["connected", "connection_type", "connection_info",
                               "state", "reason", "since"]
    assert described["connected"] is True
    assert described["connection_type"] == "udp"
    link = described["connection_info"]
    assert list(link) == ["board_ip", "board_port", "receiver_ip", "receiver_port"]
    assert link["board_ip"] == "127.0.0.1"
    assert link["board_port"] == board.getsockname()[1]
    assert link["receiver_ip"] == "127.0.0.1"
    assert link["receiver_port"] != 0

    # The receiver port is held by the server.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        with pytest.raises(OSError):
            taken.bind(("127.0.0.1", link["receiver_port"]))

    for _ in range(2):
        response = put(server_url, "/connection/disconnect")
        assert response.status_code == 200
        assert response.text == "null"
        assert get(server_url, "/connection/info").text == NOT_CONNECTED_INFO
    # Disconnecting released the receiver address at once.
    response = connect(server_url, board, receiver=f"127.0.0.1:{link['receiver_port']}")
    assert response.status_code == 200


LIST_DESCRIPTORS = """
import os
for fd in os.listdir("/proc/self/fd"):
    try:
        print(fd, os.readlink("/proc/self/fd/" + fd))
    except OSError:  # the directory listing's own descriptor, closed by now
        pass
"""


def test_programs_started_by_the_host_process_inherit_no_server_socket(server_url, board):
    assert connect(server_url, board).status_code == 200
    with requests.Session() as session:  # keeps an accepted connection open meanwhile
        assert session.get(server_url + "/connection/info", timeout=15).status_code == 200
        # Python's own descriptors are never inherited; whatever socket the child still holds
        # came from the server (listener, accepted connection or the board's UDP socket).
        child = subprocess.run(
            [sys.executable, "-c", LIST_DESCRIPTORS],
            close_fds=False, capture_output=True, text=True, timeout=30, check=True,
        )
    assert "socket:" not in child.stdout, child.stdout


def test_ipv6_loopback_addresses(server_url):
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    with sock:
        response = connect(server_url, sock, receiver="[::1]:0")
        assert response.status_code == 200, response.text
        link = info(server_url)["connection_info"]
        assert link["board_ip"] == "::1"
        assert link["receiver_ip"] == "::1"
        assert link["board_port"] == sock.getsockname()[1]


@pytest.mark.parametrize(
    "address",
    [
        "localhost:4660",
        "127.0.0.1",
        "127.0.0.1:",
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:80x",
        "127.0.0.1 :80",
        "1.2.3:80",
        "::1:80",
        "[::1]",
        "[::1:80",
        "[127.0.0.1]:80",
        "[fe80::1%eth0]:80",
        "",
    ],
)
def test_addresses_that_do_not_parse_are_invalid_arguments(server_url, board, address):
    for params in ({"board": address, "receiver": "127.0.0.1:0"},
                   {"board": board_address(board), "receiver": address}):
        response = put(server_url, "/connection/udp", **params)
        assert response.status_code == 400, params
        assert response.headers["Content-Type"] == "application/json"
        assert response.json() == error_body(1, "invalid arguments")
    assert get(server_url, "/connection/info").text == NOT_CONNECTED_INFO


@pytest.mark.parametrize(
    "query",
    [
        "",
        "board=127.0.0.1:1",
        "receiver=127.0.0.1:0",
        "board=127.0.0.1:1&board=127.0.0.1:2&receiver=127.0.0.1:0",
    ],
)
def test_query_strings_that_do_not_fit_the_model_are_rejected_before_the_handler(server_url, query):
    response = requests.put(f"{server_url}/connection/udp?{query}", timeout=15)
    assert response.status_code == 400
    assert response.text.startswith("Failed to deserialize query string: ")


def test_failed_opens(server_url, board):
    assert connect(server_url, board).status_code == 200
    kept = info(server_url)["connection_info"]

    occupant = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    occupant.bind(("127.0.0.1", 0))
    with occupant:
        # Bind failures keep the open link: a held address (also the link's own), an address
        # that is not this machine's.
        for receiver in (board_address(occupant), f"127.0.0.1:{kept['receiver_port']}",
                         "192.0.2.1:0"):
            response = connect(server_url, board, receiver=receiver)
            assert response.status_code == 400, receiver
            assert response.json() == error_body(5, "failed to open a connection")
            assert info(server_url)["connection_info"] == kept

    # A board of the other address family fails after the old link was dropped.
    response = put(server_url, "/connection/udp", board="[::1]:9", receiver="127.0.0.1:0")
    assert response.status_code == 400
    assert response.json() == error_body(5, "failed to open a connection")
    assert get(server_url, "/connection/info").text == NOT_CONNECTED_INFO


def test_clear_buffers(server_url, board):
    response = put(server_url, "/connection/clear")
    assert response.status_code == 409
    assert response.json() == error_body(4, "there is no connection")

    assert connect(server_url, board).status_code == 200
    response = put(server_url, "/connection/clear")
    assert response.status_code == 412
    assert response.json() == error_body(12, "workers were not started")

    response = put(server_url, "/server/data-format", model="falkenv3", events="eeee", answers="aaaa")
    assert response.status_code == 200, response.text
    response = put(server_url, "/connection/clear")
    assert response.status_code == 200
    assert response.text == "null"
    assert info(server_url)["connected"] is True


def test_list_devices(server_url, board):
    for connected in (False, True):
        response = get(server_url, "/connection/list")
        assert response.status_code == 200
        body = response.json()
        assert list(body) == ["devices"]
        for entry in body["devices"]:
            (kind,) = entry
            assert kind in ("Serial", "D2xx", "D3xx")
            if kind == "Serial":
                assert list(entry["Serial"]) == ["port"]
                assert entry["Serial"]["port"].startswith("/dev/")
        if not connected:
            assert connect(server_url, board).status_code == 200


def test_methods_other_than_the_declared_one_are_refused(server_url):
    for method, path in [("GET", "/connection/udp"), ("PUT", "/connection/info"),
                         ("POST", "/connection/clear"), ("GET", "/connection/disconnect"),
                         ("PUT", "/connection/list")]:
        response = requests.request(method, server_url + path, timeout=15)
        assert response.status_code == 405, (method, path)


OPERATIONS = {
    ("put", "/connection/udp"): (
        "connect_udp",
        "Connect to a board over UDP.",
        "Connect to a board over UDP.\n\n"
        "This will disconnect any open connection before attempting to connect.",
        {"200": "Successfully connected",
         "400": "Connection could not be established due to invalid addresses"},
    ),
    ("put", "/connection/disconnect"): (
        "disconnect",
        "Disconnect any open connection.",
        "Disconnect any open connection.",
        {"200": "Successfully disconnected", "500": "Server failed to disconnect"},
    ),
    ("put", "/connection/clear"): (
        "clear_buffers",
        "Clear input and output buffers for the current connection.",
        "Clear input and output buffers for the current connection.",
        {"200": "Successfully cleared buffers", "409": "There is no connection",
         "500": "Server failed to clear buffers"},
    ),
    ("get", "/connection/info"): (
        "connection_info",
        "Get information about the current connection.",
        "Get information about the current connection.",
        {"200": "Successfully fetched connection details",
         "500": "Server failed to fetch connection details"},
    ),
    ("get", "/connection/list"): (
        "list_connections",
        "List all devices connected to the system.",
        "List all devices connected to the system.\n\nIncludes the currently device, if connected.",
        {"200": "Successfully listed devices", "500": "Server failed to list devices"},
    ),
}


def collect_refs(value, found):
    if isinstance(value, dict):
        for key, inner in value.items():
            if key == "$ref":
                found.add(inner)
            else:
                collect_refs(inner, found)
    elif isinstance(value, list):
        for inner in value:
            collect_refs(inner, found)
    return found


def test_openapi_document(server_url):
    document = get(server_url, "/openapi.json").json()
    for (method, path), (operation_id, summary, description, responses) in OPERATIONS.items():
        operation = document["paths"][path][method]
        assert operation["operationId"] == operation_id
        assert operation["tags"] == ["connection"]
        assert operation["summary"] == summary
        assert operation.get("description", summary) == description
        documented = {code: r["description"] for code, r in operation["responses"].items()}
        assert responses.items() <= documented.items(), operation_id
    content = {
        "/connection/info": "ConnectionInfoResponse",
        "/connection/list": "DeviceList",
    }
    for path, schema in content.items():
        media = document["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]
        assert media["schema"] == {"$ref": f"#/components/schemas/{schema}"}
    for path in ("/connection/disconnect", "/connection/clear"):
        assert "content" not in document["paths"][path]["put"]["responses"]["200"]

    parameters = document["paths"]["/connection/udp"]["put"]["parameters"]
    assert [(p["name"], p["in"], p["required"]) for p in parameters] == [
        ("board", "query", True), ("receiver", "query", True)]
    assert parameters[0]["description"] == (
        'Socket address which the board receives data on.\n\nMust be formatted as `"{HOST}:{PORT}"`.')

    schemas = document["components"]["schemas"]
    for name in ("DeviceList", "ConnectionInfoResponse", "DeviceListEntry", "ConnectionInfo",
                 "UdpConnectionInfo", "SerialConnectionInfo", "D2xxConnectionInfo",
                 "D3xxConnectionInfo", "D2xxConfiguration", "D3xxConfiguration", "D2xxTimeouts"):
        assert name in schemas, name
    assert schemas["ConnectionInfo"]["description"] == (
        "Wrapper enum containing information about a connection.")
    assert schemas["UdpConnectionInfo"]["description"].startswith(
        "Holds information about a UDP connection.")
    assert schemas["UdpConnectionInfo"]["required"] == [
        "board_ip", "board_port", "receiver_ip", "receiver_port"]
    # Sent as null when the system assigns none: always present, so required and nullable.
    assert "com_port" in schemas["D2xxConnectionInfo"]["required"]
    assert schemas["D2xxConnectionInfo"]["properties"]["com_port"]["nullable"] is True
    assert schemas["D2xxConnectionInfo"]["properties"]["baud_rate"]["description"] == (
        "Baud rate of the connection")
    for ref in collect_refs(document, set()):
        assert ref.startswith("#/components/schemas/")
        assert ref.rsplit("/", 1)[1] in schemas, ref
