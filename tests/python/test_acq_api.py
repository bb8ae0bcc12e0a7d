"""The /acq endpoints against a running server with a fresh output root."""

from __future__ import annotations

import http.client
import os
import re
import struct
import time
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
import yaml

from error_bodies import ErrorBody
from acq_files import falkenv3_event, falkenv3_params, make_odd, release_fifos, write_acquisition, write_chunk

METADATA = "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\nregisters:\n  b: 1\n  a: 2\n"
KINDS = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]
FLAGS = ["path", "metadata", "len", "chunk_count", "total_size"]


def err(error_id: int, message: str) -> ErrorBody:
    return ErrorBody(error_id, message)


INVALID_ARGS = err(1, "invalid arguments")
ALREADY_EXISTS = err(7, "already exists")
INVALID_NAME = err(8, "acquisition name is invalid")
NO_SUCH = err(9, "no acquisition with the given name")
OUT_OF_BOUNDS = err(10, "event index out of bounds")
BODY_TOO_LARGE = "The request body is larger than the server accepts"


def call(url: str, method: str, path: str, **kwargs) -> requests.Response:
    return requests.request(method, url + path, timeout=15, **kwargs)


def answer(response: requests.Response):
    """(status, JSON body) of an answer that must be JSON."""
    assert response.headers["Content-Type"] == "application/json", response.text
    return response.status_code, response.json()


def create(url: str, name: str, metadata: str = METADATA) -> requests.Response:
    return call(url, "POST", "/acq", params={"name": name}, json={"metadata": metadata})


def output(url: str):
    return answer(call(url, "GET", "/acq/output"))


@pytest.fixture
def root(server) -> Path:
    return Path(server.output_directory)


def events(count: int, seed: int) -> list[bytes]:
    return [falkenv3_event([(e % 4, e % 8, [(seed + e + s) % 4096 for s in range(4)])], header=(seed, e, 0))
            for e in range(count)]


def test_create_list_show_and_show_all(server_url, root):
    assert answer(create(server_url, "run")) == (200, None)
    written = (root / "run" / "metadata.yml").read_text()
    assert yaml.safe_load(written) == yaml.safe_load(METADATA)
    assert answer(call(server_url, "GET", "/acq/list")) == (200, {"acquisitions": ["run"]})

    # No flags: all five keys, null and in order. A flag counts only when true.
    shown = call(server_url, "GET", "/acq/show", params={"name": "run", "path": "false"})
    assert shown.text == '{"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null}'
    everything = {flag: "true" for flag in FLAGS}
    assert answer(call(server_url, "GET", "/acq/show", params={"name": "run", **everything})) == (200, {
        "path": str(root / "run"), "metadata": written, "len": 0, "chunk_count": 0,
        "total_size": len(written.encode())})

    # Chunks and other files written beside it; directories without metadata are not listed.
    chunk0, chunk1 = events(3, 1), events(2, 7)
    write_chunk(root / "run", 0, chunk0, written.encode())
    write_chunk(root / "run", 1, chunk1, written.encode())
    write_acquisition(root / "other", falkenv3_params())
    (root / "plain").mkdir()
    (root / "file").write_bytes(b"x")
    size = sum(f.stat().st_size for f in (root / "run").iterdir())
    details = call(server_url, "GET", "/acq/show", params={"name": "run", "len": "true", "chunk_count": "true",
                                                           "total_size": "true"}).json()
    assert details == {"path": None, "metadata": None, "len": 5, "chunk_count": 2, "total_size": size}

    assert sorted(call(server_url, "GET", "/acq/list").json()["acquisitions"]) == ["other", "run"]
    status, every = answer(call(server_url, "GET", "/acq/show-all", params={"len": "true", "path": "true"}))
    assert status == 200
    assert every == {
        "run": {"path": str(root / "run"), "metadata": None, "len": 5, "chunk_count": None, "total_size": None},
        "other": {"path": str(root / "other"), "metadata": None, "len": 0, "chunk_count": None,
                  "total_size": None},
    }


def test_show_refusals(server_url, root):
    write_acquisition(root / "run", falkenv3_params())
    (root / "bare").mkdir()
    assert answer(call(server_url, "GET", "/acq/show", params={"name": "missing"})) == (400, NO_SUCH)
    assert answer(call(server_url, "GET", "/acq/show", params={"name": "bare"})) == (400, NO_SUCH)
    for params in ({}, {"name": "run", "len": "yes"}, [("name", "run"), ("len", "true"), ("len", "true")]):
        response = call(server_url, "GET", "/acq/show", params=params)
        assert response.status_code == 400
        assert response.text.startswith("Failed to deserialize query string: "), response.text
    # A detail that cannot be computed fails the request, in show and in show-all alike.
    (root / "run" / "metadata.yml").unlink()
    (root / "run" / "metadata.yml").mkdir()
    for path, params in (("/acq/show", {"name": "run"}), ("/acq/show-all", {})):
        assert answer(call(server_url, "GET", path, params={**params, "metadata": "true"})) == (
            500, err(0, "unknown error occurred"))
        assert call(server_url, "GET", path, params=params).status_code == 200


def test_list_and_show_all_of_an_empty_or_missing_root(free_port, tmp_path):
    import tarnserve

    for root in (tmp_path / "empty", tmp_path / "missing"):
        if root.name == "empty":
            root.mkdir()
        server = tarnserve.Server(("127.0.0.1", free_port), str(root))
        server.start()
        try:
            url = f"http://127.0.0.1:{free_port}"
            assert answer(call(url, "GET", "/acq/list")) == (200, {"acquisitions": []})
            assert answer(call(url, "GET", "/acq/show-all", params={"len": "true"})) == (200, {})
        finally:
            server.stop()


@pytest.mark.parametrize("case, kwargs, expected", [
    ("existing name", {"params": {"name": "taken"}, "json": {"metadata": METADATA}}, (400, ALREADY_EXISTS)),
    ("no registers", {"params": {"name": "new"}, "json": {"metadata": "params:\n  model: x\n  channels: 1\n"
                                                                     "  windows: 1\n  samples: 1\n"}},
     (400, INVALID_ARGS)),
    ("not yaml", {"params": {"name": "new"}, "json": {"metadata": "params: [\n"}}, (400, INVALID_ARGS)),
    ("samples not a number", {"params": {"name": "new"}, "json": {"metadata": METADATA.replace("64", "many")}},
     (400, INVALID_ARGS)),
    ("wrong content type", {"params": {"name": "new"}, "data": METADATA}, (415, None)),
    ("body of another shape", {"params": {"name": "new"}, "json": {"meta": METADATA}}, (422, None)),
    ("no name", {"json": {"metadata": METADATA}}, (400, None)),
])
def test_create_refusals_create_nothing(server_url, root, case, kwargs, expected):
    assert create(server_url, "taken").status_code == 200
    before = sorted(os.listdir(root))
    response = call(server_url, "POST", "/acq", **kwargs)
    status, body = expected
    assert response.status_code == status, response.text
    if body is not None:
        assert response.json() == body
    else:
        assert not response.headers["Content-Type"].startswith("application/json")
    assert sorted(os.listdir(root)) == before


def test_concurrent_creates_of_one_name_give_one_success(server_url, root):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(8) as pool:
        statuses = sorted(pool.map(lambda _: create(server_url, "race").status_code, range(8)))
    assert statuses == [200] + [400] * 7
    assert yaml.safe_load((root / "race" / "metadata.yml").read_text()) == yaml.safe_load(METADATA)


def test_event_bytes_across_chunks(server_url, root):
    chunks = [events(3, 1), [], events(2, 9)]
    write_acquisition(root / "run", falkenv3_params(), chunks)
    # A chunk with an empty index contributes nothing; indexes run on across chunks.
    expected = [e for chunk in chunks for e in chunk]
    for index, event in enumerate(expected):
        response = call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": index})
        assert response.status_code == 200
        assert response.headers["Content-Type"] == "application/octet-stream"
        assert response.content == event

    assert answer(call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": len(expected)})) == (
        400, OUT_OF_BOUNDS)
    assert answer(call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": 2**64 - 1})) == (
        400, OUT_OF_BOUNDS)
    assert answer(call(server_url, "GET", "/acq/event", params={"acquisition": "nope", "index": 0})) == (
        400, NO_SUCH)
    for index in ("-1", "one", str(2**64)):
        response = call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": index})
        assert response.status_code == 400
        assert response.text.startswith("Failed to deserialize query string: "), response.text


@pytest.mark.parametrize("model, limit", [("falkenv3", 128), ("jastel96", 96), ("board x", 65536)])
def test_create_refuses_more_channels_than_the_model_holds(server_url, root, model, limit):
    def metadata(channels):
        return f"params:\n  model: {model}\n  channels: {channels}\n  windows: 8\n  samples: 64\nregisters: {{}}\n"

    assert create(server_url, "most", metadata(limit)).status_code == 200
    response = create(server_url, "more", metadata(limit + 1))
    assert answer(response) == (400, INVALID_ARGS)
    assert response.json()["detail"] == (
        f'metadata: params: channels: {limit + 1} is more than model "{model}" can hold ({limit})')
    assert not (root / "more").exists()
    models = {m["model"]: m["max_channels"] for m in call(server_url, "GET", "/server/models").json()}
    assert models.get(model, 65536) == limit


def test_an_index_entry_longer_than_a_chunk_is_refused_with_a_detail(server_url, root):
    write_acquisition(root / "run", falkenv3_params(), [events(1, 1)])
    # A sparse data file long enough for the entry: only its length can refuse it.
    with open(root / "run" / "0.bin", "r+b") as data:
        data.truncate(4_300_000_000)
    with open(root / "run" / "0.idx", "ab") as index:
        index.write(struct.pack("<II", 8, 4_000_000_000))
    response = call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": 1})
    assert answer(response) == (400, OUT_OF_BOUNDS)
    assert "claims 4000000000 bytes, more than a chunk holds (500000000)" in response.json()["detail"]


def test_a_large_event_is_served_byte_for_byte(server_url, root):
    big = os.urandom(30_000_000)
    write_acquisition(root / "run", falkenv3_params(), [[b"small", big, b"after"]])
    for index, event in enumerate([b"small", big, b"after"]):
        response = call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": index})
        assert response.status_code == 200 and response.content == event


def test_event_whose_index_entry_points_past_its_data_is_out_of_bounds(server_url, root):
    write_acquisition(root / "run", falkenv3_params(), [events(2, 1)])
    with open(root / "run" / "0.idx", "ab") as index:
        index.write(struct.pack("<II", 1 << 20, 16))
    assert call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": 1}).status_code == 200
    assert answer(call(server_url, "GET", "/acq/event", params={"acquisition": "run", "index": 2})) == (
        400, OUT_OF_BOUNDS)


def test_misc_data_round_trip(server_url, root):
    write_acquisition(root / "run", falkenv3_params())
    blobs = {kind: bytes(range(256)) * (i + 1) + b"\0" + kind.encode() for i, kind in enumerate(KINDS)}
    blobs["timing_calibration"] = b""
    blobs["adc2mv_calibration"] = os.urandom(6 << 20)  # bodies have no size limit
    for kind, blob in blobs.items():
        locator = {"acquisition": "run", "type": kind}
        assert answer(call(server_url, "GET", "/acq/misc-data", params=locator)) == (400, INVALID_ARGS)
        assert answer(call(server_url, "PUT", "/acq/misc-data", params=locator, data=blob)) == (200, None)
    for kind, blob in blobs.items():
        response = call(server_url, "GET", "/acq/misc-data", params={"acquisition": "run", "type": kind})
        assert response.status_code == 200
        assert response.headers["Content-Type"] == "application/octet-stream"
        assert response.content == blob
        assert (root / "run" / kind).read_bytes() == blob

    # A second write replaces the first, even with something shorter.
    locator = {"acquisition": "run", "type": "readout_metadata"}
    assert call(server_url, "PUT", "/acq/misc-data", params=locator, data=b"short").status_code == 200
    assert call(server_url, "GET", "/acq/misc-data", params=locator).content == b"short"


@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_misc_data_refusals(server_url, root, method):
    write_acquisition(root / "run", falkenv3_params())
    (root / "bare").mkdir()
    cases = [
        ({"acquisition": "run", "type": "Readout_metadata"}, (400, INVALID_ARGS)),
        ({"acquisition": "run", "type": "metadata.yml"}, (400, INVALID_ARGS)),
        ({"acquisition": "run", "type": ""}, (400, INVALID_ARGS)),
        ({"acquisition": "nope", "type": "readout_metadata"}, (400, NO_SUCH)),
        ({"acquisition": "bare", "type": "readout_metadata"}, (400, NO_SUCH)),
    ]
    data = b"x" if method == "PUT" else None  # GET takes no body
    for params, expected in cases:
        assert answer(call(server_url, method, "/acq/misc-data", params=params, data=data)) == expected, params
    assert sorted(os.listdir(root / "run")) == ["metadata.yml"]
    assert os.listdir(root / "bare") == []
    response = call(server_url, method, "/acq/misc-data", params={"acquisition": "run"}, data=data)
    assert response.status_code == 400
    assert response.text.startswith("Failed to deserialize query string: ")


def test_misc_data_that_cannot_be_read_or_written_is_an_unknown_error(server_url, root):
    write_acquisition(root / "run", falkenv3_params())
    (root / "run" / "pedestals_calibration").mkdir()  # in the way of the file
    locator = {"acquisition": "run", "type": "pedestals_calibration"}
    assert answer(call(server_url, "GET", "/acq/misc-data", params=locator)) == (500, err(0, "unknown error occurred"))
    assert answer(call(server_url, "PUT", "/acq/misc-data", params=locator, data=b"x")) == (
        500, err(0, "unknown error occurred"))


def test_misc_data_links_are_replaced_not_followed(server_url, root, tmp_path):
    write_acquisition(root / "run", falkenv3_params())
    outside = tmp_path / "outside"
    outside.write_bytes(b"not yours")
    (root / "run" / "pedestals_calibration").symlink_to(outside)
    locator = {"acquisition": "run", "type": "pedestals_calibration"}
    assert answer(call(server_url, "GET", "/acq/misc-data", params=locator)) == (500, err(0, "unknown error occurred"))
    assert answer(call(server_url, "PUT", "/acq/misc-data", params=locator, data=b"new")) == (200, None)
    assert outside.read_bytes() == b"not yours"
    assert not (root / "run" / "pedestals_calibration").is_symlink()
    assert call(server_url, "GET", "/acq/misc-data", params=locator).content == b"new"


def test_fifos_in_an_acquisition_fail_at_once_and_stall_nothing(server_url, root):
    from concurrent.futures import ThreadPoolExecutor

    write_acquisition(root / "run", falkenv3_params(), [events(2, 0)])
    make_odd(root / "run" / "0.bin", "fifo")
    make_odd(root / "run" / "readout_metadata", "fifo")
    unknown = (500, err(0, "unknown error occurred"))

    def get(path, params):
        return requests.get(server_url + path, params=params, timeout=10)

    try:
        # More at once than the server has threads for blocking work.
        with ThreadPoolExecutor(5) as pool:
            shows = list(pool.map(lambda _: get("/acq/show", {"name": "run", "len": "true"}), range(5)))
        assert [answer(r) for r in shows] == [unknown] * 5
        assert answer(get("/acq/list", None)) == (200, {"acquisitions": ["run"]})
        assert answer(get("/acq/show-all", {"len": "true"})) == unknown
        assert answer(get("/acq/event", {"acquisition": "run", "index": 0})) == (400, OUT_OF_BOUNDS)
        assert answer(get("/acq/misc-data", {"acquisition": "run", "type": "readout_metadata"})) == unknown
    finally:
        # Lets blocked server threads through, so that the server can stop.
        for _ in range(40):
            release_fifos(root)
            time.sleep(0.05)
        for fifo in (root / "run" / "0.bin", root / "run" / "readout_metadata"):
            fifo.unlink()


SERVER_WITH_FILE_SIZE_LIMIT = """
import resource, signal, sys, tarnserve
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG, as on a full disk
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
server = tarnserve.Server(("127.0.0.1", int(sys.argv[2])), sys.argv[1])
server.start()
sys.stdin.read()
server.stop()
"""


def test_a_failed_misc_data_write_keeps_the_old_content(tmp_path, free_port):
    import subprocess
    import sys

    root = tmp_path / "root"
    write_acquisition(root / "run", falkenv3_params())
    url = f"http://127.0.0.1:{free_port}"
    command = [sys.executable, "-c", SERVER_WITH_FILE_SIZE_LIMIT, str(root), str(free_port)]
    with subprocess.Popen(command, stdin=subprocess.PIPE) as server:
        try:
            for _ in range(300):
                try:
                    requests.get(url + "/acq/list", timeout=1)
                    break
                except requests.ConnectionError:
                    time.sleep(0.1)
            locator = {"acquisition": "run", "type": "pedestals_calibration"}
            old = os.urandom(64 << 10)
            assert answer(call(url, "PUT", "/acq/misc-data", params=locator, data=old)) == (200, None)
            assert answer(call(url, "PUT", "/acq/misc-data", params=locator, data=os.urandom(8 << 20))) == (
                500, err(0, "unknown error occurred"))
            assert call(url, "GET", "/acq/misc-data", params=locator).content == old
            assert sorted(os.listdir(root / "run")) == ["metadata.yml", "pedestals_calibration"]
        finally:
            server.communicate(timeout=30)


def test_output_acquisition(server_url, root):
    write_acquisition(root / "run", falkenv3_params())
    write_acquisition(root / "next", falkenv3_params())
    (root / "bare").mkdir()
    assert output(server_url) == (200, {"name": None})
    assert answer(call(server_url, "PUT", "/acq/output", params={"name": "run"})) == (200, None)
    assert output(server_url) == (200, {"name": "run"})
    # Refusals leave the current output as it was.
    for name in ("nope", "bare", "", "run/"):
        assert answer(call(server_url, "PUT", "/acq/output", params={"name": name})) == (400, NO_SUCH), name
        assert output(server_url) == (200, {"name": "run"})
    assert answer(call(server_url, "PUT", "/acq/output", params={"name": "next"})) == (200, None)
    assert output(server_url) == (200, {"name": "next"})
    assert answer(call(server_url, "PUT", "/acq/output")) == (200, None)
    assert output(server_url) == (200, {"name": None})


def test_delete(server_url, root):
    write_acquisition(root / "run", falkenv3_params(), [events(2, 1)])
    (root / "run" / "sub").mkdir()
    (root / "run" / "sub" / "leftover").write_bytes(b"x")
    (root / "bare").mkdir()  # need not be an acquisition
    assert answer(call(server_url, "DELETE", "/acq", params={"name": "run"})) == (200, None)
    assert answer(call(server_url, "DELETE", "/acq", params={"name": "bare"})) == (200, None)
    assert os.listdir(root) == []


def test_delete_refusals(server_url, root):
    (root / "file").write_bytes(b"x")
    write_acquisition(root / "run", falkenv3_params())
    (root / "loop").symlink_to(root)
    cases = [
        ("missing", INVALID_NAME),
        ("file", NO_SUCH),
        # Resolves to the root itself.
        ("loop", NO_SUCH),
        # The empty name and "." would resolve to the root too: they are refused before
        # anything is resolved, with the same answer.
        ("", NO_SUCH),
        (".", NO_SUCH),
    ]
    for name, expected in cases:
        assert answer(call(server_url, "DELETE", "/acq", params={"name": name})) == (400, expected), name
    assert sorted(os.listdir(root)) == ["file", "loop", "run"]
    assert (root / "run" / "metadata.yml").exists()


def test_deleting_the_output_acquisition_clears_the_output(server_url, root):
    write_acquisition(root / "run", falkenv3_params())
    write_acquisition(root / "keep", falkenv3_params())
    assert call(server_url, "PUT", "/acq/output", params={"name": "run"}).status_code == 200
    assert call(server_url, "DELETE", "/acq", params={"name": "keep"}).status_code == 200
    assert output(server_url) == (200, {"name": "run"})
    assert answer(call(server_url, "DELETE", "/acq", params={"name": "run"})) == (200, None)
    assert output(server_url) == (200, {"name": None})
    assert not (root / "run").exists()


def test_move(server_url, root):
    write_acquisition(root / "run", falkenv3_params(), [events(2, 1)])
    write_acquisition(root / "full", falkenv3_params())
    (root / "empty").mkdir()
    before = {p.name: p.read_bytes() for p in (root / "run").iterdir()}

    assert answer(call(server_url, "PUT", "/acq/move", params={"source_name": "run", "dest_name": "renamed"})) == (
        200, None)
    assert not (root / "run").exists()
    assert {p.name: p.read_bytes() for p in (root / "renamed").iterdir()} == before
    assert call(server_url, "GET", "/acq/event", params={"acquisition": "renamed", "index": 1}).status_code == 200

    cases = [
        ({"source_name": "renamed", "dest_name": "full"}, INVALID_ARGS),
        # An empty directory is never replaced either.
        ({"source_name": "renamed", "dest_name": "empty"}, INVALID_ARGS),
        ({"source_name": "renamed", "dest_name": "renamed"}, INVALID_ARGS),
        ({"source_name": "missing", "dest_name": "new"}, INVALID_NAME),
        ({"source_name": "empty", "dest_name": "new"}, INVALID_NAME),
    ]
    for params, expected in cases:
        assert answer(call(server_url, "PUT", "/acq/move", params=params)) == (400, expected), params
    assert sorted(os.listdir(root)) == ["empty", "full", "renamed"]
    assert {p.name: p.read_bytes() for p in (root / "renamed").iterdir()} == before


IS_OUTPUT = err(14, "acquisition is the current output")


@pytest.mark.parametrize("output_name, source, expected", [
    ("run", "run", (409, IS_OUTPUT)),
    # The directory an output link leads to, and the link itself, are both the output.
    ("link", "run", (409, IS_OUTPUT)),
    ("link", "link", (409, IS_OUTPUT)),
    # Renaming a link to the output moves only the link.
    ("run", "link", (200, None)),
])
def test_move_of_the_output_is_refused(server_url, root, output_name, source, expected):
    write_acquisition(root / "run", falkenv3_params())
    (root / "link").symlink_to("run")
    assert call(server_url, "PUT", "/acq/output", params={"name": output_name}).status_code == 200
    assert answer(call(server_url, "PUT", "/acq/move", params={"source_name": source, "dest_name": "new"})) == expected
    assert (root / "new").exists() == (expected[0] == 200)
    assert (root / "run" / "metadata.yml").exists()
    assert output(server_url) == (200, {"name": output_name})


# ---- names that try to leave the root ----

def snapshot(top: Path) -> dict:
    """Every entry beneath `top` with its kind and content."""
    found: dict[str, tuple] = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            key = str(path.relative_to(top))
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_dir():
                found[key] = ("dir",)
            else:
                found[key] = ("file", path.read_bytes())
    return found


def escape_names(outside: Path) -> list[str]:
    """Query values, already percent-encoded, naming something that is not one plain
    component of UTF-8 text inside the root (a name that is not UTF-8 could be created but
    never listed again)."""
    plain = ["..", "../outside", "a/b", "/etc", str(outside), "x\0y", "", "."]
    encoded = ["%2e%2e", "%2E%2E%2Foutside", "a%2Fb", "x%00y", "%2e%2e%2f%2e%2e%2fetc",
               "%ff", "run%c3", "%ed%a0%80"]
    return [quote(name, safe="") for name in plain] + encoded


# endpoint -> (method, path, query with {} for the name, body, expected error): each answers
# as it answers a name with no acquisition behind it inside the root.
NAMED_ENDPOINTS = {
    "create": ("POST", "/acq", "name={}", ("json", {"metadata": METADATA}), INVALID_NAME),
    "delete": ("DELETE", "/acq", "name={}", None, NO_SUCH),
    "set_output": ("PUT", "/acq/output", "name={}", None, NO_SUCH),
    "show": ("GET", "/acq/show", "name={}&path=true&metadata=true&len=true&total_size=true", None, NO_SUCH),
    "event": ("GET", "/acq/event", "acquisition={}&index=0", None, NO_SUCH),
    "misc_data": ("GET", "/acq/misc-data", "acquisition={}&type=readout_metadata", None, NO_SUCH),
    "set_misc_data": ("PUT", "/acq/misc-data", "acquisition={}&type=readout_metadata", ("raw", b"overwritten"),
                      NO_SUCH),
    "move source": ("PUT", "/acq/move", "source_name={}&dest_name=moved", None, INVALID_NAME),
    "move destination": ("PUT", "/acq/move", "source_name=src&dest_name={}", None, INVALID_ARGS),
}


def raw_request(server, method: str, target: str, body) -> tuple[int, str, bytes]:
    """One request with the target sent exactly as given (no client-side re-encoding)."""
    host, port = server.address
    connection = http.client.HTTPConnection(host, port, timeout=15)
    try:
        headers, payload = {}, None
        if body is not None:
            kind, value = body
            if kind == "json":
                import json
                payload, headers["Content-Type"] = json.dumps(value).encode(), "application/json"
            else:
                payload, headers["Content-Type"] = value, "application/octet-stream"
        connection.request(method, target, body=payload, headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("endpoint", list(NAMED_ENDPOINTS))
def test_names_cannot_reach_outside_the_root(server, root, endpoint):
    top = root.parent
    # Targets that an unchecked name would reach: an acquisition beside the root, one nested
    # below an acquisition inside it, and the root itself.
    outside = write_acquisition(top / "outside", falkenv3_params(), [events(2, 3)])
    (outside / "readout_metadata").write_bytes(b"outside data")
    nested = write_acquisition(root / "a", falkenv3_params())
    write_acquisition(nested / "b", falkenv3_params(), [events(1, 5)])
    (nested / "b" / "readout_metadata").write_bytes(b"nested data")
    write_acquisition(root / "src", falkenv3_params(), [events(1, 2)])
    (root / "metadata.yml").write_text(METADATA)  # makes the root itself look like an acquisition
    (root / "x").mkdir()
    assert call(f"http://{server.address[0]}:{server.address[1]}", "PUT", "/acq/output",
                params={"name": "src"}).status_code == 200
    before = snapshot(top)

    method, path, query, body, expected = NAMED_ENDPOINTS[endpoint]
    for name in escape_names(outside):
        status, content_type, data = raw_request(server, method, f"{path}?{query.format(name)}", body)
        assert content_type == "application/json", (name, data)
        assert (status, yaml.safe_load(data)) == (400, expected), name
    assert snapshot(top) == before
    status, _, data = raw_request(server, "GET", "/acq/output", None)
    assert yaml.safe_load(data) == {"name": "src"}


# ---- API document and logging ----

PARSED_EVENT_TEXT = (
    "Fetch an event from an acquisition, parsed.\n\nGets a single event parsed by the parser of the acquisition's "
    "model, as `tarnstore.Acquisition.parsed_event` gives it, with the acquisition's params. Without `acquisition` "
    "the current output acquisition is read, without `index` its newest event. With `pedestals=true` the stored "
    "pedestals are subtracted when they are usable (`pedestals_applied` tells), as the CSV export does; pedestals "
    "that do not fit the event are refused with 422, never answered uncorrected. Values that are not finite "
    "numbers are null.")

ACQ_OPERATIONS = [
    # operation id, method, path, summary, description (None: same as the summary), responses
    ("create", "post", "/acq", "Create a new acquisition.",
     "Create a new acquisition.\n\nCreates a new acquisition in the root directory of the server.\n"
     "The acquisition cannot already exist.",
     {"200": "Acquisition created successfully", "400": "Acquisition name is invalid",
      "500": "Server failed to create acquisition", "413": BODY_TOO_LARGE}),
    ("get_output", "get", "/acq/output", "Get the output acquisition.",
     "Get the output acquisition.\n\nGets the name of the acquisition currently used for data output.",
     {"200": "Always"}),
    ("set_output", "put", "/acq/output", "Set the output acquisition.",
     "Set the output acquisition.\n\nSets the name of the acquisition currently used for data output.\n"
     "Must be an existing acquisition.",
     {"200": "Output changed successfully", "400": "No acquisition with the given name"}),
    ("show", "get", "/acq/show", "Fetch acquisition details.",
     "Fetch acquisition details.\n\nGets a YAML-encoded string describing the acquisition.",
     {"200": "Successfully retrieved acquisition information", "400": "No acquisition with the given name"}),
    ("show_all", "get", "/acq/show-all", "Fetch details for all acquisitions.", None,
     {"200": "Successfully retrieved acquisition information", "400": "No acquisition with the given name"}),
    ("event", "get", "/acq/event", "Fetch an event from an acquisition.",
     "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as raw binary.",
     {"200": "Successfully retrieved acquisition information",
      "400": "No acquisition with the given name, or the index is out of bounds."}),
    ("parsed_event", "get", "/acq/event/parsed", "Fetch an event from an acquisition, parsed.", PARSED_EVENT_TEXT,
     {"200": "The event, parsed",
      "400": "No acquisition with the given name, or the index is out of bounds",
      "409": "No acquisition named and no output set, the acquisition holds no events, or its model has no parser",
      "422": "The event cannot be parsed, or the pedestals do not match it",
      "500": "Server failed to read the acquisition or the event"}),
    ("list", "get", "/acq/list", "List all acquisitions.",
     "List all acquisitions.\n\nGets a list of all acquisitions existing in the root directory of the server.",
     {"200": "Successfully retrieved acquisition information"}),
    ("delete", "delete", "/acq", "Delete an acquisition.",
     "Delete an acquisition.\n\nDeletes an existing acquisition with the given name.",
     {"200": "Successfully deleted the acquisition", "400": "No acquisition with the given name",
      "500": "Server failed to delete acquisition"}),
    ("misc_data", "get", "/acq/misc-data", "Get misc data from an acquisition", None,
     {"200": "Successfully retrieved misc data",
      "400": "No acquisition with the given name or no such misc data", "500": "Server failed to read misc data"}),
    ("set_misc_data", "put", "/acq/misc-data", "Set misc data for an acquisition", None,
     {"200": "Successfully set misc data",
      "400": "No acquisition with the given name or no such misc data", "500": "Server failed to write misc data",
      "413": BODY_TOO_LARGE}),
    ("move_acquisition", "put", "/acq/move", "Move acquisition from one place to another.",
     "Move acquisition from one place to another.\n\nCurrently this only works for renaming within the root "
     "directory",
     {"200": "Successfully moved acquisition",
      "400": "No acquisition with the given name or invalid destination name",
      "409": "Acquisition is the current output",
      "500": "Server failed to move the acquisition for an unknown reason"}),
]

ACQ_SCHEMAS = {
    "AcquisitionMetadata": "Schema for acquisition metadata.",
    "OutputAcquisition": "Schema/parameter model representing a target acquisition.",
    "AcquisitionDetails": "Schema for information regarding an acquisition.",
    "AllAcquisitionDetails": "Schema for information about all acquisitions.",
    "AcquisitionList": "Schema for listing acquisition names.",
    "ParsedEvent": "Schema for one parsed event: lists indexed by channel slot, as "
                   "`tarnstore.Acquisition.parsed_event` gives them.",
}


def schemas_required(document: dict, name: str) -> list:
    return document["components"]["schemas"][name]["required"]


def test_openapi_document_lists_the_acquisition_operations(server_url):
    document = call(server_url, "GET", "/openapi.json").json()
    listed = [(op["operationId"], method, path) for path, item in document["paths"].items()
              for method, op in item.items() if op["tags"] == ["acquisition"]]
    expected = [(op_id, method, path) for op_id, method, path, *_ in ACQ_OPERATIONS]
    assert sorted(listed) == sorted(expected)
    # Operations sharing a path are listed together, at the place of the first of them.
    assert list(dict.fromkeys(path for *_, path in listed)) == list(dict.fromkeys(path for *_, path in expected))
    for op_id, method, path, summary, description, responses in ACQ_OPERATIONS:
        operation = document["paths"][path][method]
        assert operation["summary"] == summary, op_id
        assert operation["description"] == (description or summary), op_id
        documented = {code: r["description"] for code, r in operation["responses"].items()}
        assert responses.items() <= documented.items(), op_id

    paths = document["paths"]
    ref = lambda name: {"$ref": f"#/components/schemas/{name}"}  # noqa: E731
    assert paths["/acq"]["post"]["requestBody"]["content"]["application/json"]["schema"] == ref(
        "AcquisitionMetadata")
    upload = paths["/acq/misc-data"]["put"]["requestBody"]
    assert upload["description"] == "Raw misc data" and list(upload["content"]) == ["application/octet-stream"]
    for path, method, schema in (("/acq/output", "get", "OutputAcquisition"), ("/acq/list", "get", "AcquisitionList"),
                                 ("/acq/show", "get", "AcquisitionDetails"),
                                 ("/acq/show-all", "get", "AllAcquisitionDetails")):
        assert paths[path][method]["responses"]["200"]["content"]["application/json"]["schema"] == ref(schema)
    parameters = lambda path, method: [(p["name"], p["required"]) for p in paths[path][method]["parameters"]]  # noqa: E731
    assert parameters("/acq/show", "get") == [("name", True)] + [(flag, False) for flag in FLAGS]
    assert parameters("/acq/show-all", "get") == [(flag, False) for flag in FLAGS]
    assert parameters("/acq/event", "get") == [("acquisition", True), ("index", True)]
    assert parameters("/acq/event/parsed", "get") == [("acquisition", False), ("index", False), ("pedestals", False)]
    assert paths["/acq/event/parsed"]["get"]["responses"]["200"]["content"]["application/json"]["schema"] == ref(
        "ParsedEvent")
    assert schemas_required(document, "ParsedEvent") == [
        "acquisition", "index", "event_count", "model", "channels", "windows", "samples", "pedestals_applied",
        "data", "window_labels", "time", "timing"]
    assert parameters("/acq/move", "put") == [("source_name", True), ("dest_name", True)]
    assert parameters("/acq/output", "put") == [("name", False)]
    flag_texts = [p["description"] for p in paths["/acq/show-all"]["get"]["parameters"]]
    assert flag_texts == ["Whether to include the acquisition " + what
                          for what in ("path", "metadata", "length", "chunk count", "total size")]

    schemas = document["components"]["schemas"]
    for name, description in ACQ_SCHEMAS.items():
        assert schemas[name]["description"] == description, name
    assert schemas["AcquisitionDetails"]["required"] == FLAGS
    assert schemas["AcquisitionList"]["properties"]["acquisitions"]["description"] == (
        "Names of available acquisitions in the root directory of the server.")


ALL_OPERATIONS = {
    "acquisition": {op[0] for op in ACQ_OPERATIONS},
    "board": {"write", "read"},
    "config": {"set_packager_configuration", "shutdown", "debug_info", "list_board_models"},
    "connection": {"connect_udp", "configure_serial", "configure_d2xx", "connect_d3xx", "disconnect",
                   "clear_buffers", "connection_info", "list_connections"},
}


def test_openapi_document_totals(server_url):
    document = call(server_url, "GET", "/openapi.json").json()
    by_tag = {}
    for item in document["paths"].values():
        for op in item.values():
            by_tag.setdefault(op["tags"][0], set()).add(op["operationId"])
    assert [tag["name"] for tag in document["tags"]] == sorted(ALL_OPERATIONS)
    assert len(document["components"]["schemas"]) == 34
    missing = {tag: ids - by_tag.get(tag, set()) for tag, ids in ALL_OPERATIONS.items()}
    assert by_tag == ALL_OPERATIONS, f"missing operations: {missing}"
    assert sum(map(len, by_tag.values())) == 26


def log_lines(text: str, span: str) -> list[str]:
    return [line for line in text.splitlines() if f" {span}: " in line]


def test_failures_are_logged_in_the_handler_span(server_url, root, capfd):
    write_acquisition(root / "run", falkenv3_params())
    capfd.readouterr()
    assert call(server_url, "PUT", "/acq/output", params={"name": "nope"}).status_code == 400
    assert create(server_url, "run").status_code == 400
    assert call(server_url, "DELETE", "/acq", params={"name": "missing"}).status_code == 400
    # These endpoints record no error and nothing on success; a refusal's reason is kept at DEBUG.
    assert call(server_url, "GET", "/acq/event", params={"acquisition": "nope", "index": 0}).status_code == 400
    assert call(server_url, "PUT", "/acq/move", params={"source_name": "run", "dest_name": "moved"}).status_code == 200
    out = capfd.readouterr().out

    set_output = [line for line in log_lines(out, "set_output") if "ERROR" in line]
    assert len(set_output) == 1, out
    assert "error=no acquisition with the given name" in set_output[0]
    assert re.search(r"state=ServerState \{ output_root: .* query=OutputAcquisition \{ name: Some\(\"nope\"\) \}",
                     set_output[0]), set_output[0]
    created = [line for line in log_lines(out, "create") if "ERROR" in line]
    assert len(created) == 1 and "error=already exists" in created[0], out
    assert "state=" not in created[0] and "metadata" not in created[0]
    deleted = [line for line in log_lines(out, "delete") if "ERROR" in line]
    assert len(deleted) == 1 and "error=acquisition name is invalid" in deleted[0], out
    assert 'payload=AcquisitionName { name: "missing" }' in deleted[0]
    event = log_lines(out, "event")
    assert len(event) == 1 and " DEBUG " in event[0], out
    assert 'reason=acquisition: "nope" is not an acquisition' in event[0], event[0]
    assert log_lines(out, "move_acquisition") == [], out
