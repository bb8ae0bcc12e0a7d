"""Every refusal of a handler says why: the error body's `detail`, beside the fixed kind."""

from __future__ import annotations

import concurrent.futures
from pathlib import Path

import pytest
import requests

from acq_files import falkenv3_event, falkenv3_params, write_acquisition

METADATA = "params:\n  model: falkenv3\n  channels: 2\n  windows: 8\n  samples: 4\nregisters: {}\n"
NO_SAMPLES = "params:\n  model: falkenv3\n  channels: 2\n  windows: 8\nregisters: {}\n"
NO_FILE = "No such file or directory (os error 2)"


def event(value: int = 0) -> bytes:
    return falkenv3_event([(c, w, [value + s for s in range(4)]) for w in range(2) for c in range(2)])


@pytest.fixture
def root(server) -> Path:
    path = Path(server.output_directory)
    params = falkenv3_params(channels=2, windows=8, samples=4)
    write_acquisition(path / "three", params, [[event(i) for i in range(3)]])
    write_acquisition(path / "empty", params)
    write_acquisition(path / "cut", params, [[event()[:-3]]])
    write_acquisition(path / "mystery", {**params, "model": "mystery"}, [[event()]])
    (path / "bare").mkdir()  # a directory without metadata.yml
    (path / "file").write_bytes(b"x")
    return path


def refused(url: str, method: str, path: str, params=None, body=None) -> tuple[int, dict]:
    """(status, body) of an answer that must be an error body with the keys in their order."""
    r = requests.request(method, url + path, params=params, json=body, timeout=15)
    assert r.headers["Content-Type"] == "application/json", r.text
    answer = r.json()
    assert list(answer) == ["error_id", "message", "detail"], answer
    assert isinstance(answer["detail"], str) and answer["detail"], answer
    return r.status_code, answer


MEASURE = {"name": "three", "metadata": "true", "len": "true", "total_size": "true"}

REFUSALS = [
    # method, path, query, JSON body -> status, error_id, message, fragment of the detail
    ("PUT", "/server/data-format", {"model": "falkenv3", "events": "fe", "answers": "fe"}, None,
     400, 1, "invalid arguments", "answers: the stop word equals the event stop word"),
    ("PUT", "/server/data-format", {"model": "falkenv3", "events": "xz", "answers": "fe"}, None,
     400, 1, "invalid arguments", "events: "),
    ("POST", "/acq", {"name": "new"}, {"metadata": NO_SAMPLES},
     400, 1, "invalid arguments", "metadata: params: missing field `samples`"),
    ("POST", "/acq", {"name": "three"}, {"metadata": METADATA},
     400, 7, "already exists", 'name: "three" exists already'),
    ("POST", "/acq", {"name": "a/b"}, {"metadata": METADATA},
     400, 8, "acquisition name is invalid", 'name: "a/b" is not one plain path component'),
    ("GET", "/acq/show", {"name": "nope"}, None,
     400, 9, "no acquisition with the given name", f'name: "nope" is not an acquisition: {NO_FILE}'),
    ("GET", "/acq/show", {"name": "bare"}, None,
     400, 9, "no acquisition with the given name", f'"bare" is not an acquisition: metadata.yml: {NO_FILE}'),
    ("GET", "/acq/show", {"name": "file"}, None,
     400, 9, "no acquisition with the given name", '"file" is not an acquisition: not a directory'),
    ("PUT", "/acq/output", {"name": "bare"}, None,
     400, 9, "no acquisition with the given name",
     f'name: "bare" is not an acquisition in the output root: metadata.yml: {NO_FILE}'),
    ("PUT", "/acq/output", {"name": ".."}, None,
     400, 9, "no acquisition with the given name", 'name: ".." is not one plain path component'),
    ("GET", "/acq/event", {"acquisition": "three", "index": 5}, None,
     400, 10, "event index out of bounds", "index: 5 is not below the event count 3"),
    ("GET", "/acq/event", {"acquisition": "nope", "index": 0}, None,
     400, 9, "no acquisition with the given name", 'acquisition: "nope" is not an acquisition'),
    ("GET", "/acq/event/parsed", {"acquisition": "cut"}, None,
     422, 18, "event could not be parsed", "index 0: unexpected length of data"),
    ("GET", "/acq/event/parsed", {"acquisition": "three", "index": 3}, None,
     400, 10, "event index out of bounds", "index: 3 is not below the event count 3"),
    ("GET", "/acq/event/parsed", {"acquisition": "empty"}, None,
     409, 16, "acquisition holds no events", 'acquisition: "empty" holds no events'),
    ("GET", "/acq/event/parsed", {"acquisition": "mystery"}, None,
     409, 17, "the acquisition's model has no parser", 'model: "mystery" has no parser'),
    ("GET", "/acq/event/parsed", {}, None,
     409, 15, "there is no output acquisition", "acquisition: none given and no output is set"),
    ("GET", "/acq/misc-data", {"acquisition": "three", "type": "pedestals_calibration"}, None,
     400, 1, "invalid arguments", "type: the acquisition holds no pedestals_calibration data"),
    ("GET", "/acq/misc-data", {"acquisition": "three", "type": "colour"}, None,
     400, 1, "invalid arguments", 'type: "colour" is not a misc data type (readout_metadata, '),
    ("PUT", "/acq/move", {"source_name": "nope", "dest_name": "elsewhere"}, None,
     400, 8, "acquisition name is invalid", 'source_name: "nope" is not an acquisition'),
    ("PUT", "/acq/move", {"source_name": "three", "dest_name": "empty"}, None,
     400, 1, "invalid arguments", "dest_name: something of that name exists already"),
    ("DELETE", "/acq", {"name": "nope"}, None,
     400, 8, "acquisition name is invalid", 'name: "nope" cannot be resolved: No such file or directory'),
    ("DELETE", "/acq", {"name": "file"}, None,
     400, 9, "no acquisition with the given name", 'name: "file" is not a directory inside the output root'),
    ("PUT", "/connection/udp", {"board": "foo:4660", "receiver": "127.0.0.1:0"}, None,
     400, 1, "invalid arguments", 'board: "foo" is not an IP address literal'),
    ("PUT", "/connection/udp", {"board": "127.0.0.1:4660", "receiver": "192.0.2.1:0"}, None,
     400, 5, "failed to open a connection", "receiver 192.0.2.1:0: Cannot assign requested address"),
    ("PUT", "/connection/serial", {"port": "/dev/ttyUSB97"}, None,
     400, 5, "failed to open a connection", "/dev/ttyUSB97: No such file or directory"),
    ("PUT", "/connection/serial", {"port": "/etc/hostname"}, None,
     400, 1, "invalid arguments", "port: /etc/hostname is not in the serial port allow-list"),
    ("PUT", "/connection/serial", {"timeout_ms": 9999}, None,
     400, 1, "invalid arguments", "timeout_ms: 9999 is above the most a serial write may wait, 4000 ms"),
]


def test_each_refusal_keeps_its_kind_and_says_why(server_url, root):
    for method, path, query, body, status, error_id, message, fragment in REFUSALS:
        case = (method, path, query)
        got_status, answer = refused(server_url, method, path, query, body)
        assert (got_status, answer["error_id"], answer["message"]) == (status, error_id, message), (case, answer)
        assert fragment in answer["detail"], (case, answer["detail"])


def test_the_output_being_recorded_into_is_named_when_it_cannot_move(server_url, root):
    assert requests.put(f"{server_url}/acq/output", params={"name": "three"}, timeout=10).status_code == 200
    status, answer = refused(server_url, "PUT", "/acq/move", {"source_name": "three", "dest_name": "moved"})
    assert (status, answer["error_id"]) == (409, 14)
    assert answer["detail"] == 'source_name: "three" is being recorded into'


def test_file_system_failures_carry_the_system_text(server_url, root):
    # The output root replaced by a file: nothing can be made or resolved inside it.
    root.rename(root.with_name("away"))
    root.write_bytes(b"")
    status, answer = refused(server_url, "POST", "/acq", {"name": "new"}, {"metadata": METADATA})
    assert (status, answer["error_id"]) == (400, 8)
    assert answer["detail"] == 'name: the directory "new" cannot be made: Not a directory (os error 20)'
    status, answer = refused(server_url, "PUT", "/acq/misc-data?acquisition=three&type=readout_metadata")
    assert (status, answer["error_id"]) == (400, 9)
    assert answer["detail"] == 'acquisition: "three" is not an acquisition: Not a directory (os error 20)'
    # Without the root at all, a delete names the root.
    root.unlink()
    status, answer = refused(server_url, "DELETE", "/acq", {"name": "three"})
    assert (status, answer["error_id"]) == (400, 8)
    assert answer["detail"] == "the output root cannot be resolved: No such file or directory"


def test_requests_to_stopped_workers_name_the_worker(server_url, root):
    assert requests.put(f"{server_url}/server/shutdown", timeout=10).status_code == 200
    stopped = [
        ("GET", "/acq/output", None, "the storage worker did not answer within 5 s"),
        ("PUT", "/server/data-format", {"model": "falkenv3", "events": "fe", "answers": "fd"},
         "the package worker did not answer within 5 s"),
        ("PUT", "/server/shutdown", None, "a worker did not answer within 5 s"),
    ]
    # Each waits out the request limit: all at once, so the test waits for it once.
    with concurrent.futures.ThreadPoolExecutor(len(stopped)) as pool:
        answers = list(pool.map(lambda c: refused(server_url, c[0], c[1], c[2]), stopped))
    for (method, path, _, detail), (status, answer) in zip(stopped, answers):
        assert (status, answer["error_id"], answer["message"]) == (
            408, 13, "timed out while waiting for a response"), (method, path)
        assert answer["detail"] == detail, (method, path)
