"""GET /acq/event/parsed: one recorded event as JSON, equal to what tarnstore reads from the
same directory (every model with a parser, pedestals as the corrected CSV export writes them),
the newest event of a recording, and every refusal with its status and error body."""

from __future__ import annotations

import csv
import gzip
import math
import pickle
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import requests

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, metadata_text, write_acquisition
from boardsim import BoardSim, attach_server
from error_bodies import ErrorBody
from tarnserve._demo import CHANNELS, METADATA, SAMPLES, WINDOWS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import model_data  # noqa: E402  (the encoders of every board model, shared with the benchmarks)

PATH = "/acq/event/parsed"


@pytest.fixture
def root(server) -> Path:
    return Path(server.output_directory)


def get(url: str, **params) -> requests.Response:
    return requests.get(url + PATH, params=params, timeout=15)


def parsed(url: str, **params) -> dict:
    r = get(url, **params)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json", r.text
    return r.json()


def event_fields(body: dict) -> dict:
    return {key: body[key] for key in ("data", "window_labels", "time", "timing")}


@pytest.mark.parametrize("model", sorted(model_data.MODELS))
def test_every_model_answers_what_tarnstore_parses(server_url, root, model):
    events = model_data.make_events(model, 5, pool=5, seed=len(model))
    params = model_data.params(model)
    write_acquisition(root / "run", params, [events[:2], events[2:]])
    acq = tarnstore.Acquisition(root / "run")

    for index in range(5):
        body = parsed(server_url, acquisition="run", index=index)
        assert event_fields(body) == acq.parsed_event(index), index
        assert {k: body[k] for k in ("acquisition", "index", "event_count", "pedestals_applied")} == {
            "acquisition": "run", "index": index, "event_count": 5, "pedestals_applied": False}
        assert {k: body[k] for k in ("model", "channels", "windows", "samples")} == {
            k: params[k] for k in ("model", "channels", "windows", "samples")}
    assert (body["timing"] is not None) == (model == "gralionv1_evalr2")
    # No index: the newest event.
    assert parsed(server_url, acquisition="run") == body


# -- pedestals -------------------------------------------------------------------------------

PED_CHANNELS, PED_WINDOWS, PED_SAMPLES = 2, 8, 4


def ped_event(value: int, labels=(6, 7, 0)) -> bytes:
    return falkenv3_event([(c, label, [value + 100 * c + PED_SAMPLES * m + s for s in range(PED_SAMPLES)])
                           for m, label in enumerate(labels) for c in range(PED_CHANNELS)])


def write_pedestals(path: Path, nan_cell: bool = False) -> None:
    table = [[[0.25 * (c + 1) + 8 * w + s / 2 for s in range(PED_SAMPLES)] for w in range(PED_WINDOWS)]
             for c in range(PED_CHANNELS)]
    if nan_cell:
        table[1][7][2] = float("nan")
    (path / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": table})))


def corrected_csv(acq, out: Path) -> dict[int, list[list[np.float32]]]:
    """Event number -> per-channel values of the corrected CSV export."""
    out.mkdir()
    tarnstore.export_csv(acq, range(len(acq)), out, True)
    with open(out / f"{acq.name} (chunk 0).csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return {e: [[np.float32(r[f"data_ch{c}"]) for r in rows if r["evt_num"] == str(e)] for c in range(PED_CHANNELS)]
            for e in {int(r["evt_num"]) for r in rows}}


def test_pedestals_applied_equal_the_corrected_csv(server_url, root, tmp_path):
    params = falkenv3_params(channels=PED_CHANNELS, windows=PED_WINDOWS, samples=PED_SAMPLES)
    path = write_acquisition(root / "ped", params, [[ped_event(10 * i) for i in range(4)]])
    acq = tarnstore.Acquisition(path)
    uncorrected = [acq.parsed_event(i) for i in range(4)]

    # Without stored pedestals the correction asked for is not applied, and not refused.
    body = parsed(server_url, acquisition="ped", index=1, pedestals="true")
    assert (body["pedestals_applied"], event_fields(body)) == (False, uncorrected[1])

    write_pedestals(path)
    expected = corrected_csv(acq, tmp_path / "csv")
    for index in range(4):
        for flag in ("true", "1"):
            body = parsed(server_url, acquisition="ped", index=index, pedestals=flag)
            assert body["pedestals_applied"] is True
            assert [np.asarray(ch, dtype=np.float32).tolist() for ch in body["data"]] == [
                np.asarray(ch, dtype=np.float32).tolist() for ch in expected[index]]
            assert body["data"] != uncorrected[index]["data"]
            assert {k: body[k] for k in ("window_labels", "time")} == {
                k: uncorrected[index][k] for k in ("window_labels", "time")}
    # Only "true" and "1" ask for the correction.
    for flag in ("false", "0", "yes", "TRUE", ""):
        body = parsed(server_url, acquisition="ped", index=2, pedestals=flag)
        assert (body["pedestals_applied"], event_fields(body)) == (False, uncorrected[2]), flag

    # Replaced pedestals are used at once; a value without a JSON number comes as null.
    write_pedestals(path, nan_cell=True)
    data = parsed(server_url, acquisition="ped", index=0, pedestals="1")["data"]
    nulls = [(c, j) for c, channel in enumerate(data) for j, v in enumerate(channel) if v is None]
    assert nulls == [(1, 1 * PED_SAMPLES + 2)]  # channel 1, window label 7 (the second read), sample 2
    assert all(math.isfinite(v) for channel in data for v in channel if v is not None)


# -- the newest event of a recording -----------------------------------------------------------

def test_newest_event_of_the_output_while_the_simulator_records(server_url, root):
    with BoardSim("--rate", "2") as sim:
        attach_server(server_url, sim)
        r = requests.post(f"{server_url}/acq", params={"name": "live"}, json={"metadata": METADATA}, timeout=10)
        assert r.status_code == 200, r.text
        assert requests.put(f"{server_url}/acq/output", params={"name": "live"}, timeout=10).status_code == 200
        assert requests.put(f"{server_url}/board/raw", json={"packages": ["ae000001"]}, timeout=10).status_code == 200

        seen = []
        deadline = time.monotonic() + 20
        while len({b["index"] for b in seen}) < 3 and time.monotonic() < deadline:
            r = get(server_url)
            if r.status_code == 200:
                seen.append(r.json())
            else:  # nothing written yet
                assert (r.status_code, r.json()["error_id"]) == (409, 16), r.text
            time.sleep(0.05)
        assert len({b["index"] for b in seen}) >= 3, seen[-1:] or "no event was answered"
        requests.put(f"{server_url}/board/raw", json={"packages": ["ae000000"]}, timeout=10)

    acq = tarnstore.Acquisition(root / "live")
    indices = [b["index"] for b in seen]
    assert indices == sorted(indices)
    for body in seen:
        assert body["index"] == body["event_count"] - 1
        assert (body["acquisition"], body["model"], body["channels"], body["windows"], body["samples"]) == (
            "live", "falkenv3", CHANNELS, WINDOWS, SAMPLES)
        assert event_fields(body) == acq.parsed_event(body["index"])
        assert len(body["data"]) == CHANNELS and all(len(ch) == WINDOWS * SAMPLES for ch in body["data"])


# -- refusals --------------------------------------------------------------------------------

def write_cases(root: Path) -> None:
    params = falkenv3_params(channels=PED_CHANNELS, windows=PED_WINDOWS, samples=PED_SAMPLES)
    write_acquisition(root / "three", params, [[ped_event(i) for i in range(3)]])
    write_acquisition(root / "empty", params)
    write_acquisition(root / "mystery", {**params, "model": "mystery"}, [[ped_event(0)]])
    write_acquisition(root / "cut", params, [[ped_event(0)[:-3]]])
    mismatched = write_acquisition(root / "mismatch", params, [[ped_event(0, labels=(6, 7, 9))]])
    write_pedestals(mismatched)  # no pedestals for window 9


REFUSALS = [
    # query, status, error_id, message
    ({}, 409, 15, "there is no output acquisition"),
    ({"acquisition": "nope"}, 400, 9, "no acquisition with the given name"),
    ({"acquisition": ".."}, 400, 9, "no acquisition with the given name"),
    ({"acquisition": "a/b"}, 400, 9, "no acquisition with the given name"),
    ({"acquisition": ""}, 400, 9, "no acquisition with the given name"),
    ({"acquisition": "empty"}, 409, 16, "acquisition holds no events"),
    ({"acquisition": "empty", "index": 0}, 400, 10, "event index out of bounds"),
    ({"acquisition": "three", "index": 3}, 400, 10, "event index out of bounds"),
    ({"acquisition": "three", "index": 2 ** 64 - 1}, 400, 10, "event index out of bounds"),
    ({"acquisition": "mystery", "index": 0}, 409, 17, "the acquisition's model has no parser"),
    ({"acquisition": "cut"}, 422, 18, "event could not be parsed"),
    ({"acquisition": "mismatch", "pedestals": "true"}, 422, 19, "pedestals do not match the event"),
]


def test_refusals_come_with_their_status_and_error_body(server_url, root):
    write_cases(root)
    for query, status, error_id, message in REFUSALS:
        r = get(server_url, **query)
        assert r.headers["Content-Type"] == "application/json", (query, r.text)
        assert (r.status_code, r.json()) == (status, ErrorBody(error_id, message)), query
    # The mismatched event without correction, and the query decoder's own refusals.
    assert parsed(server_url, acquisition="mismatch")["pedestals_applied"] is False
    for query in ({"index": "x"}, {"index": "-1"}, {"acquisition": ["three", "three"]}):
        r = get(server_url, **query)
        assert r.status_code == 400 and r.headers["Content-Type"].startswith("text/plain"), query


def test_no_output_once_the_output_is_cleared_and_what_is_logged(server_url, root, capfd):
    write_cases(root)
    assert requests.put(f"{server_url}/acq/output", params={"name": "three"}, timeout=10).status_code == 200
    assert parsed(server_url)["index"] == 2
    assert requests.put(f"{server_url}/acq/output", timeout=10).status_code == 200
    assert get(server_url).json()["error_id"] == 15

    # What a polling page waits out is no ERROR; a damaged event is one, with the parse error kind.
    capfd.readouterr()
    for query in ({}, {"acquisition": "empty"}, {"acquisition": "cut"}):
        get(server_url, **query)
    lines = [line for line in capfd.readouterr().out.splitlines() if " parsed_event: " in line and "ERROR" in line]
    assert len(lines) == 1 and "error=event could not be parsed" in lines[0], lines
    assert "reason=index 0: unexpected length of data" in lines[0] and 'query=ParsedEventLocator { acquisition: Some("cut")' in lines[0], lines[0]


def test_metadata_is_read_per_request(server_url, root):
    """A rewritten metadata file is seen at once: nothing of an earlier request is reused."""
    params = falkenv3_params(channels=PED_CHANNELS, windows=PED_WINDOWS, samples=PED_SAMPLES)
    path = write_acquisition(root / "run", params, [[ped_event(1)]])
    assert parsed(server_url, acquisition="run")["model"] == "falkenv3"
    (path / "metadata.yml").write_text(metadata_text({**params, "model": "mystery"}))
    assert get(server_url, acquisition="run").json()["error_id"] == 17
