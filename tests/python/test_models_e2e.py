"""Every board model end to end: the simulator sends the model's events, the server cuts and
records them (the Gralion packager merging stamped packets), `tarnstore` parses every event
back and exports CSV. A model whose parser `tarnstore` does not have yet skips itself."""

from __future__ import annotations

import csv
import time
from pathlib import Path

import pytest
import requests

import tarnstore
from boardsim import MODELS, BoardSim, attach_server, expected_record, record_sequence

UNSUPPORTED = "data is from an unsupported board model"

# model, (channels, windows, samples), events; samples >= 5 so that the record carries the
# whole sequence number.
CASES = [
    ("falkenv3", (4, 8, 16), 300),
    ("dunmerev2", (2, 4, 8), 50),
    ("falkenv3s", (4, 8, 8), 50),
    ("belmorv3", (3, 9, 6), 50),
    ("corvix_dunmere", (4, 8, 8), 50),
    ("corvix_falken", (8, 4, 6), 50),
    ("gralionv1_evalr2", (4, 8, 32), 50),
    ("hestra", (8, 4, 16), 50),
    ("ivorel16", (16, 4, 8), 50),
    ("jastel96", (12, 2, 6), 50),
]


def put(url: str, path: str, **kwargs) -> None:
    r = requests.put(url + path, timeout=10, **kwargs)
    assert (r.status_code, r.json()) == (200, None), r.text


def record(url: str, sim: BoardSim, model: str, shape: tuple[int, int, int]) -> dict[str, int]:
    """Sets the model's data format, records one run of the simulator into acquisition "run"
    and closes it once the simulator has sent everything and the last event is on disk."""
    channels, windows, samples = shape
    attach_server(url, sim, model=model)
    metadata = (f"params:\n  model: {model}\n  channels: {channels}\n  windows: {windows}\n"
                f"  samples: {samples}\nregisters: {{}}\n")
    r = requests.post(f"{url}/acq", params={"name": "run"}, json={"metadata": metadata}, timeout=10)
    assert (r.status_code, r.json()) == (200, None), r.text
    put(url, "/acq/output", params={"name": "run"})
    put(url, "/board/raw", json={"packages": ["ae000001"]})
    return sim.wait(timeout=30)


def wait_for_events(path: Path, count: int, stop_word: bytes, timeout: float = 10.0) -> None:
    """Bounded wait until `count` events are on disk, the last one whole."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            acq = tarnstore.Acquisition(str(path))
            if len(acq) >= count and acq.raw_event(count - 1)["rawdata"].endswith(stop_word):
                return
        except (OSError, IndexError):
            pass
        time.sleep(0.05)


def skip_without_parser(acq, model: str) -> None:
    try:
        acq.parsed_event(0)
    except tarnstore.ParsingError as error:
        if UNSUPPORTED in str(error):
            pytest.skip(f"tarnstore has no {model} parser yet ({error})")
        raise


@pytest.mark.parametrize("model, shape, count", CASES, ids=[case[0] for case in CASES])
def test_every_event_of_the_model_is_recorded_parsed_and_exported(server, server_url, tmp_path, model, shape,
                                                                     count):
    channels, windows, samples = shape
    board = MODELS[model]
    args = ["--model", model, "--channels", str(channels), "--windows", str(windows), "--samples", str(samples),
            "--rate", "5", "--events", str(count), "--exit-when-done"]
    with BoardSim(*args) as sim:
        totals = record(server_url, sim, model, shape)
    assert totals["events"] == count and totals["send_errors"] == 0
    path = Path(server.output_directory) / "run"
    wait_for_events(path, count, board.stop_word)
    put(server_url, "/acq/output")  # closes the chunk

    acq = tarnstore.Acquisition(str(path))
    skip_without_parser(acq, model)
    assert len(acq) == count
    records = list(acq)  # iteration ends quietly at the first event that fails to parse
    assert len(records) == count
    numbers = [record_sequence(model, r) for r in records]
    # One run from a fresh simulator: 0, 1, 2, ... (modulo 4096 where the record holds only that).
    assert numbers == [i % 4096 if not board.sequence_in_samples else i for i in range(count)]
    for sequence, parsed in enumerate(records):
        assert parsed == expected_record(model, sequence, channels, windows, samples), f"event {sequence}"

    out = tmp_path / "csv"
    out.mkdir()
    tarnstore.export_csv(acq, list(range(count)), str(out), False)
    assert [p.name for p in out.iterdir()] == ["run (chunk 0).csv"]
    with open(out / "run (chunk 0).csv", newline="") as f:
        rows = list(csv.reader(f))
    per_channel = ["windnum_ch{}", "data_ch{}", "time_ch{}"] + (["timing_ch{}"] if board.timing else [])
    assert rows[0] == ["acq_num", "evt_num"] + [name.format(c) for c in range(channels) for name in per_channel]
    assert len(rows) == 1 + count * board.windows_read(windows) * samples
    last = rows[-1]
    first_of_last = expected_record(model, count - 1, channels, windows, samples)
    assert int(float(last[1])) == count - 1
    assert float(last[3]) == first_of_last["data"][0][-1]
