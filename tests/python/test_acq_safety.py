"""POST /acq, move and delete under hostile or careless clients: metadata that the two readers
of metadata.yml would read differently, oversized metadata, names that garble a terminal, and
clients racing each other over the same names."""

from __future__ import annotations

import errno
import math
import shutil
import subprocess
import sys
import threading
import time

import pytest
import requests
import yaml

import tarnstore

PARAMS = "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\n"


def post(url: str, name: str, metadata: str) -> requests.Response:
    return requests.post(f"{url}/acq", params={"name": name}, json={"metadata": metadata}, timeout=30)


def registers(body: str) -> str:
    return PARAMS + "registers:\n" + "".join(f"  {line}\n" for line in body.splitlines())


def same_value(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(map(same_value, a, b))
    return type(a) is type(b) and a == b


# (registers text, the value of `r` that both readers agree on)
ACCEPTED = [
    ("r: 12", 12),
    ("r: +12", 12),
    ("r: -0", 0),
    ("r: 0", 0),
    ("r: 0x1F", 31),
    ("r: 0x10000000000000000", 2**64),
    ("r: 1.5", 1.5),
    ("r: .5", 0.5),
    ("r: 1.0e+3", 1000.0),
    ("r: -.inf", -math.inf),
    ("r: .nan", math.nan),
    ("r: true", True),
    ("r: FALSE", False),
    ("r: ~", None),
    ("r:", None),
    ('r: "010"', "010"),
    ("r: 'yes'", "yes"),
    ("r: !!str 12", "12"),
    ("r: !!int 12", 12),
    ("r: !!float 2", 2.0),
    ("r: !!bool true", True),
    ("r: !!null ''", None),
    ("r: ! plain text", "plain text"),
    ("r: y", "y"),  # a bool by the letter of YAML 1.1, a string to PyYAML and to the core schema
    ("r: 0X1F", "0X1F"),
    ("r: 2024-1-5x", "2024-1-5x"),
    ("r: [1, '2', {a: b}]", [1, "2", {"a": "b"}]),
    ("r: !!map {a: 1}", {"a": 1}),
    ('r: "tab\\tand\\nline"', "tab\tand\nline"),
    ('r: "\\u00e9\\N"', "\u00e9\u0085"),
    ("r: &x 5\ns: *x", 5),
]

# (registers text, a word the refusal's detail holds)
REFUSED = [
    ("r: !!python/object/apply:os.system ['true']", "python/object/apply"),
    ("r: !local 5", "!local"),
    ("r: !!binary aGk=", "binary"),
    ("r: !!timestamp 2024-01-05", "timestamp"),
    ("r: !!set {a}", "set"),
    ("r: !!int abc", "!!int"),
    ("r: !!int 010", "!!int"),
    ("r: !!float abc", "!!float"),
    ("r: !!bool maybe", "!!bool"),
    ("r: !!null abc", "!!null"),
    ("r: !!map 5", "yaml.org,2002:map"),
    ("? {a: 1}\n: x", "collection"),
    ("? [1]\n: x", "collection"),
    ("r: 010", "leading zero"),
    ("r: 00", "leading zero"),
    ("r: 08", "YAML 1.1"),
    ("r: 0o17", "YAML 1.1"),
    ("r: 0b101", "YAML 1.1"),
    ("r: -0x1F", "YAML 1.1"),
    ("r: 0x1_F", "YAML 1.1"),
    ("r: 1_000", "YAML 1.1"),
    ("r: 1:30", "YAML 1.1"),
    ("r: 1:30.5", "YAML 1.1"),
    ("r: 1e5", "YAML 1.1"),
    ("r: -.5", "YAML 1.1"),
    ("r: yes", "YAML 1.1"),
    ("r: Off", "YAML 1.1"),
    ("r: 2024-01-05", "date"),
    ("r: 2024-01-05 10:00:00", "date"),
    ("r: =", "YAML 1.1"),
    ("<<: {a: 1}", "merge"),
    ("r: ! 12", "tag `!`"),
    ('r: "\\uFFFE"', "U+FFFE"),
    ('r: "\\x01"', "control"),
    ("1: a\n0x1: b", "Python value"),
    ("1: a\n1.0: b", "Python value"),
    ("1: a\ntrue: b", "Python value"),
]


def test_metadata_both_readers_agree_on_or_is_refused(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    for i, (text, value) in enumerate(ACCEPTED):
        metadata = registers(text)
        r = post(server_url, f"ok{i}", metadata)
        assert (r.status_code, r.json()) == (200, None), (text, r.text)
        written = (root / f"ok{i}" / "metadata.yml").read_text()
        # The written file reads the same to PyYAML and to tarnstore (which reads it through
        # both readers), and as PyYAML reads what was sent.
        stored = yaml.safe_load(written)
        assert same_value(stored["registers"]["r"], value), (text, written)
        assert same_value(stored, yaml.safe_load(metadata)), (text, written)
        assert same_value(tarnstore.Acquisition(str(root / f"ok{i}")).metadata, stored), text
    for i, (text, word) in enumerate(REFUSED):
        r = post(server_url, f"bad{i}", registers(text))
        body = r.json()
        assert (r.status_code, body["message"]) == (400, "invalid arguments"), (text, r.text)
        assert word in body["detail"] and body["detail"].startswith("metadata: "), (text, body["detail"])
        assert not (root / f"bad{i}").exists()


def test_written_metadata_keeps_lookalike_strings_quoted_and_hexadecimal_as_it_reads(server_url, tmp_path):
    metadata = PARAMS + "  chan_shift: 0x9\nregisters:\n  a: 0xff\n  b: '0x10'\n  c: '1:30'\n  d: 'on'\n  e: '010'\n"
    assert post(server_url, "run", metadata).status_code == 200
    acq = tarnstore.Acquisition(str(tmp_path / "acquisitions" / "run"))
    assert acq.metadata["registers"] == {"a": 255, "b": "0x10", "c": "1:30", "d": "on", "e": "010"}
    assert acq.params["chan_shift"] == 9


def test_metadata_beyond_the_limit_is_refused_before_it_is_parsed(server_url, tmp_path):
    line = "  r{:06}: " + "v" * 100 + "\n"
    fits = registers("")[: -len("registers:\n")] + "registers:\n"
    count = (2**20 - len(fits)) // len(line.format(0))
    at_limit = fits + "".join(line.format(i) for i in range(count))
    assert len(at_limit) <= 2**20
    assert post(server_url, "big", at_limit).status_code == 200
    over = at_limit + "#" * (2**20 + 1 - len(at_limit))
    r = post(server_url, "bigger", over)
    assert r.status_code == 400 and "more than the limit of 1048576 bytes" in r.json()["detail"], r.text
    assert not (tmp_path / "acquisitions" / "bigger").exists()


@pytest.mark.parametrize("char", ["\x1b", "\x07", "\r", "\n", "\x7f", "\x85", "\u202e", "\u2066", "\u200f", "\u061c"])
def test_new_names_with_control_or_bidi_characters_are_refused(server_url, tmp_path, char):
    name = f"run{char}x"
    r = post(server_url, name, registers("a: 1"))
    body = r.json()
    assert (r.status_code, body["message"]) == (400, "acquisition name is invalid"), r.text
    assert f"U+{ord(char):04X}" in body["detail"]
    assert post(server_url, "plain", registers("a: 1")).status_code == 200
    r = requests.put(f"{server_url}/acq/move", params={"source_name": "plain", "dest_name": name}, timeout=10)
    assert r.status_code == 400 and f"U+{ord(char):04X}" in r.json()["detail"], r.text
    assert sorted(p.name for p in (tmp_path / "acquisitions").iterdir()) == ["plain"]


def test_clients_racing_over_two_names_get_no_500_and_leave_no_partial_directory(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    statuses: dict[int, int] = {}
    failures: list[str] = []
    lock = threading.Lock()
    deadline = time.monotonic() + 4
    metadata = registers("a: 1")

    def hammer(seed: int):
        session = requests.Session()
        step = seed
        while time.monotonic() < deadline:
            a, b = ("x", "y") if step % 2 else ("y", "x")
            kind = step % 3
            step += 7
            if kind == 0:
                r = session.post(f"{server_url}/acq", params={"name": a}, json={"metadata": metadata}, timeout=30)
            elif kind == 1:
                r = session.put(f"{server_url}/acq/move", params={"source_name": a, "dest_name": b}, timeout=30)
            else:
                r = session.delete(f"{server_url}/acq", params={"name": a}, timeout=30)
            with lock:
                statuses[r.status_code] = statuses.get(r.status_code, 0) + 1
                if r.status_code >= 500:
                    failures.append(r.text)

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not failures, (statuses, failures[:3])
    assert statuses.get(200, 0) > 50, statuses
    for entry in root.iterdir():
        assert entry.name in ("x", "y"), sorted(p.name for p in root.iterdir())
        assert sorted(p.name for p in entry.iterdir()) == ["metadata.yml"]
        assert yaml.safe_load((entry / "metadata.yml").read_text())["registers"] == {"a": 1}


def test_large_metadata_posted_while_recording_costs_no_datagram(server_url, tmp_path):
    from boardsim import BoardSim
    from test_recording import prepare, recorded, recording_figures, run_board, wait_for_events

    big = registers("".join(f"r{i:06}: {'v' * 100}\n" for i in range(9000)))
    assert len(big) < 2**20
    root = tmp_path / "acquisitions"
    posted: list[int] = []
    stop = threading.Event()

    def poster(seed: int):
        session = requests.Session()
        for n in range(40):
            if stop.is_set():
                return
            r = session.post(f"{server_url}/acq", params={"name": f"meta{seed}-{n}"}, json={"metadata": big}, timeout=60)
            posted.append(r.status_code)

    with BoardSim("--rate", "4", "--events", "3000", "--exit-when-done") as sim:
        prepare(server_url, sim, "live")
        threads = [threading.Thread(target=poster, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        run_board(server_url, True)
        try:
            totals = sim.wait(timeout=60)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=120)
    assert totals["events"] == 3000
    wait_for_events(root / "live", 3000)
    assert len(recorded(root / "live")) == 3000
    figures = recording_figures(server_url)
    assert figures["kernel_drops"] == 0, figures
    assert posted and set(posted) == {200}, posted[:5]


def test_tarnstore_info_escapes_control_characters_of_names_made_on_disk(tmp_path):
    import subprocess
    import sys

    name = "run\x1b[2J\u202ex\x07"
    acq = tmp_path / name
    acq.mkdir()
    (acq / "metadata.yml").write_text(registers("a: 1"))
    out = subprocess.run([sys.executable, "-m", "tarnstore", "info", str(acq)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "run\\x1b[2J\\u202ex\\x07" in out.stdout
    assert not any(c in out.stdout for c in "\x1b\u202e\x07")


@pytest.mark.parametrize("rival", ["delete", "move"])
def test_setting_the_output_while_the_name_is_deleted_or_moved_never_records_into_nothing(server_url, tmp_path, rival):
    # Whoever wins, the server never reports as its output a directory that is gone, and never
    # answers 500.
    root = tmp_path / "acquisitions"
    session = requests.Session()
    failures = []
    for _ in range(60):
        shutil.rmtree(root / "y", ignore_errors=True)
        assert post(server_url, "x", registers("a: 1")).status_code == 200
        start = threading.Barrier(2)
        answers = {}

        def set_output():
            start.wait()
            answers["set"] = session.put(f"{server_url}/acq/output", params={"name": "x"}, timeout=30)

        def compete():
            start.wait()
            if rival == "delete":
                answers["rival"] = requests.delete(f"{server_url}/acq", params={"name": "x"}, timeout=30)
            else:
                answers["rival"] = requests.put(f"{server_url}/acq/move", params={"source_name": "x", "dest_name": "y"},
                                                timeout=30)

        threads = [threading.Thread(target=set_output), threading.Thread(target=compete)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        output = session.get(f"{server_url}/acq/output", timeout=10).json()["name"]
        failures += [r.text for r in answers.values() if r.status_code >= 500]
        if output == "x":
            assert (root / "x" / "metadata.yml").is_file(), (answers["set"].text, answers["rival"].text)
        set_status, rival_status = answers["set"].status_code, answers["rival"].status_code
        if rival == "delete":
            # A delete clears the output first: it always succeeds and leaves no output.
            assert (rival_status, output) == (200, None) and set_status in (200, 400), answers["set"].text
        else:
            # A directory being recorded into is not moved; one moved away is not recorded into.
            assert (set_status, rival_status) in ((200, 409), (400, 200)), (answers["set"].text, answers["rival"].text)
            assert output == ("x" if set_status == 200 else None)
        assert session.put(f"{server_url}/acq/output", timeout=10).status_code == 200
        session.delete(f"{server_url}/acq", params={"name": "x"}, timeout=30)
    assert not failures, failures[:3]


def finished_pid() -> int:
    """The pid of a process that has ended."""
    proc = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True, timeout=30)
    return int(proc.stdout)


def temp_name(kind: str, pid: int | None) -> str:
    return f".{kind}.{pid}.00000000deadbeef.tmp" if pid else f".{kind}.00000000deadbeef.tmp"


def test_what_killed_writes_and_creates_left_goes_at_the_next_listing_or_misc_data_write(server_url, tmp_path):
    root = tmp_path / "acquisitions"
    assert post(server_url, "run", registers("vped: 1")).status_code == 200
    acq = root / "run"
    dead = finished_pid()
    with subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"]) as live:
        try:
            stale = [temp_name("pedestals_calibration", dead), temp_name("timing_calibration", None)]
            running = temp_name("readout_metadata", live.pid)
            for name in [*stale, running]:
                (acq / name).write_bytes(b"half a misc data file")
            (root / f".tarn-new-{dead}-0").mkdir()
            (root / f".tarn-new-{dead}-0" / "metadata.yml").write_text(PARAMS)
            (root / f".tarn-new-{live.pid}-0").mkdir()

            r = requests.get(f"{server_url}/acq/list", timeout=10)
            assert (r.status_code, r.json()) == (200, {"acquisitions": ["run"]})
            assert sorted(p.name for p in acq.iterdir()) == sorted([running, "metadata.yml"])
            assert sorted(p.name for p in root.iterdir()) == sorted([f".tarn-new-{live.pid}-0", "run"])

            # A misc data write clears what an earlier killed write left before it writes.
            (acq / stale[0]).write_bytes(b"left by a killed write")
            r = requests.put(f"{server_url}/acq/misc-data", params={"acquisition": "run", "type": "pedestals_calibration"},
                             data=b"new", timeout=10)
            assert (r.status_code, r.json()) == (200, None)
            assert sorted(p.name for p in acq.iterdir()) == sorted([running, "metadata.yml", "pedestals_calibration"])
        finally:
            live.kill()


def test_a_create_on_a_full_disk_says_why_and_leaves_the_name_free(small_disk, free_port):
    import tarnserve

    server = tarnserve.Server(("127.0.0.1", free_port), str(small_disk))
    server.start()
    try:
        url = f"http://127.0.0.1:{free_port}"
        filler = small_disk / "filler"
        with open(filler, "wb") as out:
            try:
                while True:
                    out.write(b"\0" * 65536)
                    out.flush()
            except OSError as e:
                assert e.errno == errno.ENOSPC
        r = post(url, "full", registers("vped: 1"))
        assert r.status_code == 500, r.text
        assert r.json()["message"] == "unknown error occurred"
        assert "No space left on device" in r.json()["detail"], r.json()
        assert [p.name for p in small_disk.iterdir()] == ["filler"]
        assert requests.get(f"{url}/acq/list", timeout=10).json() == {"acquisitions": []}
        filler.unlink()
        assert post(url, "full", registers("vped: 1")).status_code == 200
    finally:
        server.stop()
