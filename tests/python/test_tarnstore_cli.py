"""python -m tarnstore: event ranges, info, exports with their progress, skip and interrupt
reports, and errors."""

from __future__ import annotations

import contextlib
import gzip
import io
import json
import os
import pickle
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, write_acquisition, write_chunk
from tarnstore._cli import ProgressBar, compact_ranges, expand_ranges, format_progress, main, parse_ranges

PARAMS = falkenv3_params(channels=2, windows=8, samples=2)
CHUNK_EVENTS = 600
BAD_INDEX = 3  # one byte short: "unexpected length of data"


def event(value: int) -> bytes:
    return falkenv3_event([(0, 7, [value, value + 1]), (1, 7, [value + 2, value + 3]),
                           (0, 0, [value + 4, value + 5]), (1, 0, [value + 6, value + 7])])


def usable_pedestals() -> bytes:
    return gzip.compress(pickle.dumps({"data": [[[c + w / 4 + s / 8 for s in range(2)] for w in range(8)]
                                                for c in range(2)]}))


@pytest.fixture
def run7(tmp_path):
    """1200 events in two chunks; event 3 cannot be parsed."""
    events = [event(i % 500) for i in range(2 * CHUNK_EVENTS)]
    events[BAD_INDEX] = events[BAD_INDEX][:-1]
    return write_acquisition(tmp_path / "run7", PARAMS, [events[:CHUNK_EVENTS], events[CHUNK_EVENTS:]])


def run_cli(capsys, *argv) -> tuple[int, str, str]:
    try:
        code = main([str(a) for a in argv])
    except SystemExit as exit_:  # argparse
        code = int(exit_.code or 0)
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def tarnstore_command(*argv) -> list[str]:
    return [sys.executable, "-m", "tarnstore", *map(str, argv)]


# --- event ranges ------------------------------------------------------------------------------


@pytest.mark.parametrize("text, indices", [
    ("0:3,5,8:", [0, 1, 2, 5, 8, 9]),
    (":2", [0, 1]),
    (":", list(range(10))),
    ("7:,:1", [7, 8, 9, 0]),
    (" 1 , 4:6 ", [1, 4, 5]),
    # Past the end: kept, for the export to report.
    ("8:12", [8, 9, 10, 11]),
    ("12", [12]),
    ("15:", []),
])
def test_ranges_select_indices_in_order(text, indices):
    assert expand_ranges(parse_ranges(text), 10) == indices


@pytest.mark.parametrize("text", ["", ",", "1,,2", "a", "1:2:3", "-1", "-3:", "1.5", "0x10", "5:2", "3:3"])
def test_bad_ranges_are_usage_errors(capsys, tmp_path, text):
    # The acquisition does not exist either: a range that got through would exit 1.
    code, out, err = run_cli(capsys, "export-csv", tmp_path / "missing", tmp_path / "out", "--events", text)
    assert code == 2
    assert "usage:" in err and "--events" in err
    assert out == ""
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("indices, limit, text", [
    ([], 20, ""),
    ([5], 20, "5"),
    ([3, 1, 2, 2, 9, 15, 10], 20, "1-3, 9-10, 15"),
    (list(range(0, 100, 2)), 3, "0, 2, 4, ... and 47 more"),
    ([*range(10), *range(20, 30), 99], 1, "0-9, ... and 11 more"),
])
def test_compact_ranges(indices, limit, text):
    assert compact_ranges(indices, limit) == text


# --- progress ----------------------------------------------------------------------------------


@pytest.mark.parametrize("done, total, elapsed, parts", [
    (0, 100, 0.0, ["0/100 events", "0.0%", "--:--:-- left"]),
    (100, 2000, 1.0, ["100/2000 events", "5.0%", "100 events/s", "0:00:19 left"]),
    (1, 10000, 1.0, ["1/10000 events", "0.0%", "1 events/s", "2:46:39 left"]),
    (2000, 2000, 4.0, ["2000/2000 events", "100.0%", "500 events/s", "0:00:00 left"]),
    (0, 0, 0.0, ["0/0 events", "100.0%"]),
])
def test_progress_line(done, total, elapsed, parts):
    line = format_progress(done, total, elapsed)
    assert "\r" not in line and "\n" not in line
    for part in parts:
        assert part in line, (part, line)


def test_progress_bar_redraws_in_place_at_most_ten_times_a_second():
    now = [0.0]
    stream = io.StringIO()
    bar = ProgressBar(stream, clock=lambda: now[0])
    for t, done in [(1.0, 100), (1.05, 1500), (1.12, 1600), (1.15, 1700), (1.16, 2000)]:
        now[0] = t
        bar(done, 2000)
    bar.close()
    text = stream.getvalue()
    assert text.startswith("\r") and text.endswith("\n") and text.count("\n") == 1
    frames = text[:-1].split("\r")[1:]
    # 1.05 and 1.15 come too soon after a drawing; the final count is always drawn.
    assert [re.search(r"(\d+)/2000 events", f).group(1) for f in frames] == ["100", "1600", "2000"]
    assert "100 events/s" in frames[0]
    # A shorter line is padded to wipe the longer one before it.
    assert all(len(b) >= len(a) for a, b in zip(frames, frames[1:]))


def test_progress_bar_that_never_drew_leaves_the_line_alone():
    stream = io.StringIO()
    ProgressBar(stream).close()
    assert stream.getvalue() == ""


# --- info --------------------------------------------------------------------------------------


def described(capsys, path) -> tuple[dict, dict]:
    code, out, err = run_cli(capsys, "info", path)
    assert (code, err) == (0, "")
    lines = dict(line.split(":", 1) for line in out.splitlines())
    code, out, err = run_cli(capsys, "info", path, "--json")
    assert (code, err) == (0, "")
    return {k.strip(): v.strip() for k, v in lines.items()}, json.loads(out)


@pytest.mark.parametrize("misc, has_pedestals", [
    ({"pedestals_calibration": usable_pedestals(), "timing_calibration": b"\x1f\x8b opaque"}, True),
    ({"pedestals_calibration": b"not a gzip pickle"}, False),
    ({}, False),
])
def test_info(capsys, run7, misc, has_pedestals):
    for name, blob in misc.items():
        (run7 / name).write_bytes(blob)
    size = sum(p.stat().st_size for p in run7.rglob("*") if p.is_file())
    allocated = sum(p.stat().st_blocks * 512 for p in run7.rglob("*") if p.is_file())
    text, data = described(capsys, run7)
    listed = [name for name in ("pedestals_calibration", "timing_calibration") if name in misc]
    assert data == {
        "name": "run7", "path": str(run7), "model": "falkenv3", "channels": 2, "windows": 8, "samples": 2,
        "events": 2 * CHUNK_EVENTS, "chunks": 2, "size_bytes": size, "used_bytes": size,
        "allocated_bytes": allocated, "has_pedestals": has_pedestals, "misc_data": listed,
    }
    assert text["name"] == "run7" and text["path"] == str(run7) and text["model"] == "falkenv3"
    assert (text["channels"], text["windows"], text["samples"]) == ("2", "8", "2")
    assert (text["events"], text["chunks"]) == ("1200", "2")
    assert str(size) in text["size"] and str(size) in text["used"]
    assert str(allocated) in text["allocated"]
    assert text["pedestals"] == ("yes" if has_pedestals else "no")
    assert text["misc data"] == (", ".join(listed) or "none")


def test_info_tells_the_bytes_used_from_a_chunk_left_pre_allocated(capsys, run7):
    """A server killed while writing leaves its chunk at the pre-allocated size: the size
    stays the apparent one, the used bytes are what the chunks hold, and the allocated bytes
    what the file system set aside (the extension is sparse)."""
    before = described(capsys, run7)[1]
    content = (run7 / "1.bin").stat().st_size
    os.truncate(run7 / "1.bin", 500_000_000)  # what `truncate -s` leaves
    text, data = described(capsys, run7)
    assert data["size_bytes"] == before["size_bytes"] - content + 500_000_000
    assert data["used_bytes"] == before["size_bytes"]
    assert data["allocated_bytes"] < 10_000_000
    assert data["events"] == before["events"]
    assert text["size"] == f"476.9 MiB ({data['size_bytes']} bytes)"
    assert text["used"] == f"{data['used_bytes'] / 1024:.1f} KiB ({data['used_bytes']} bytes)"


# --- errors ------------------------------------------------------------------------------------


def break_metadata(acq: Path, text: str) -> Path:
    (acq / "metadata.yml").write_text(text)
    return acq


def unparsable_model(acq: Path) -> Path:
    return break_metadata(acq, "params: {model: nonesuch, channels: 2, windows: 8, samples: 2}\nregisters: {}\n")


# Each case: the arguments, given the acquisition and a scratch directory, and a part of the message.
ERRORS = {
    "missing acquisition": lambda acq, tmp: (["info", tmp / "nowhere"], str(tmp / "nowhere")),
    "missing acquisition, export": lambda acq, tmp: (["export-csv", tmp / "nowhere", tmp / "out"], str(tmp / "nowhere")),
    "metadata without registers": lambda acq, tmp: (["info", break_metadata(acq, "params: {model: falkenv3}\n")],
                                                    "metadata"),
    "metadata that is not YAML": lambda acq, tmp: (["info", break_metadata(acq, "params: [\n")], "metadata.yml"),
    "model without a parser": lambda acq, tmp: (["export-csv", unparsable_model(acq), tmp / "out"], "pars"),
    "output directory is a file": lambda acq, tmp: (["export-csv", acq, acq / "0.bin"], str(acq / "0.bin")),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_are_one_line_and_exit_1(capsys, run7, tmp_path, case):
    args, fragment = ERRORS[case](run7, tmp_path)
    code, out, err = run_cli(capsys, *args)
    assert code == 1
    assert err.startswith("tarnstore: error: ") and err.count("\n") == 1, err
    assert fragment in err
    assert out == ""


def test_missing_acquisition_from_the_command_line(tmp_path):
    missing = tmp_path / "no such run"
    result = subprocess.run(tarnstore_command("info", missing), capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("tarnstore: error: ") and str(missing) in result.stderr
    assert "Traceback" not in result.stderr


# --- CSV export --------------------------------------------------------------------------------


def csv_files(directory: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(directory.glob("*.csv"))}


def reference_csv(acq_path: Path, indices, out: Path, pedestals: bool = False) -> dict[str, bytes]:
    out.mkdir()
    with tarnstore.Acquisition(acq_path) as acq:
        tarnstore.export_csv(acq, indices, out, pedestals)
    return csv_files(out)


@pytest.mark.parametrize("events, indices, skipped", [
    (None, range(1200), {"Failed to parse event: unexpected length of data (1): 3"}),
    ("0:1100,1300,1250:1260", [*range(1100), 1300, *range(1250, 1260)],
     {"Failed to parse event: unexpected length of data (1): 3", "Index out of bounds (11): 1250-1259, 1300"}),
    ("1190:,0:3", [*range(1190, 1200), 0, 1, 2], set()),
])
def test_export_csv_writes_what_the_library_writes(capsys, run7, tmp_path, events, indices, skipped):
    out = tmp_path / "nested" / "csv"  # created with its parent
    code, stdout, stderr = run_cli(capsys, "export-csv", run7, out, *(["--events", events] if events else []))
    assert code == 0, stderr
    expected = reference_csv(run7, list(indices), tmp_path / "reference")
    assert csv_files(out) == expected

    skip_count = sum(int(re.search(r"\((\d+)\)", line).group(1)) for line in skipped)
    written = len(indices) - skip_count
    assert f"Exported {written} of {len(indices)} events to {len(expected)} file" in stdout
    assert f"{skip_count} skipped" in stdout
    for name in expected:
        assert str(out / name) in stdout
    reported = {line.strip() for line in stderr.splitlines()[1:]}
    assert reported == skipped
    if skipped:
        assert stderr.startswith(f"tarnstore: skipped {skip_count} event")
    else:
        assert stderr == ""


def test_export_lists_only_the_files_it_wrote(capsys, run7, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    for stale in ("run7 (chunk 5).csv", "other (chunk 0).csv"):
        (out / stale).write_text("old\n")
    code, stdout, _ = run_cli(capsys, "export-csv", run7, out, "--events", "10:20")
    assert code == 0
    assert "to 1 file " in stdout and "run7 (chunk 0).csv" in stdout
    assert "chunk 5" not in stdout and "other" not in stdout


@pytest.mark.parametrize("pedestals, warned", [(None, True), (b"garbage", True), (usable_pedestals(), False)])
def test_pedestals_option(capsys, run7, tmp_path, pedestals, warned):
    if pedestals is not None:
        (run7 / "pedestals_calibration").write_bytes(pedestals)
    out = tmp_path / "out"
    code, _, stderr = run_cli(capsys, "export-csv", run7, out, "--events", "0:3,4:10", "--pedestals")
    assert code == 0
    assert ("warning" in stderr and "uncorrected" in stderr) == warned, stderr
    indices = [0, 1, 2, *range(4, 10)]
    assert csv_files(out) == reference_csv(run7, indices, tmp_path / "reference", pedestals=True)
    if not warned:  # the correction changed the values
        assert csv_files(out) != reference_csv(run7, indices, tmp_path / "uncorrected", pedestals=False)


# --- the terminal ------------------------------------------------------------------------------


class TerminalRun(contextlib.AbstractContextManager):
    """`python -m tarnstore ARGS` with its standard error on a pseudo-terminal; standard output
    is a pipe."""

    def __init__(self, *argv):
        self.master, slave = os.openpty()
        try:
            self.process = subprocess.Popen(tarnstore_command(*argv), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=slave)
        finally:
            os.close(slave)
        self.screen = b""
        self._closed = False

    def _read(self, timeout: float) -> bool:
        """Appends what the terminal shows within `timeout`; False once it is closed."""
        if self._closed:
            return False
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every writer has gone
            chunk = b""
        self.screen += chunk
        self._closed = not chunk
        return not self._closed

    def wait_for(self, pattern: bytes, timeout: float = 60) -> re.Match:
        deadline = time.monotonic() + timeout
        while not (match := re.search(pattern, self.screen)):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.2)):
                pytest.fail(f"{pattern!r} never showed; the terminal shows {self.screen[-2000:]!r}")
        return match

    def finish(self, timeout: float = 60) -> tuple[int, str, str]:
        """Exit status, standard output and the whole terminal output, once the process ended."""
        deadline = time.monotonic() + timeout
        while self._read(0.2):
            if time.monotonic() > deadline:
                pytest.fail(f"still running after {timeout} s; the terminal shows {self.screen[-2000:]!r}")
        code = self.process.wait(timeout=10)
        return code, self.process.stdout.read().decode(), self.screen.decode()

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        os.close(self.master)


PROGRESS_FRAME = r"\r\[[#-]+\] (\d+)/(\d+) events"


def test_progress_is_drawn_on_a_terminal_only(run7, tmp_path):
    with TerminalRun("export-csv", run7, tmp_path / "tty") as run:
        code, stdout, screen = run.finish()
    assert code == 0, screen
    frames = re.findall(PROGRESS_FRAME, screen)
    assert frames and frames[-1] == ("1200", "1200"), screen
    assert re.search(r"\d+ events/s .* left", screen)
    # The line is ended before the skip report.
    assert re.search(r"left *\r?\ntarnstore: skipped 1 event", screen), screen
    assert "Exported 1199 of 1200 events" in stdout

    with TerminalRun("export-csv", run7, tmp_path / "quiet", "--no-progress") as run:
        code, _, screen = run.finish()
    assert code == 0
    assert "events/s" not in screen and "tarnstore: skipped 1 event" in screen

    result = subprocess.run(tarnstore_command("export-csv", run7, tmp_path / "pipe"), capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0
    assert "\r" not in result.stderr and "events/s" not in result.stderr
    assert result.stderr.startswith("tarnstore: skipped 1 event")
    assert csv_files(tmp_path / "tty") == csv_files(tmp_path / "pipe") == csv_files(tmp_path / "quiet")


@pytest.fixture(scope="module")
def long_run(tmp_path_factory):
    """A million tiny events in one chunk, written directly: exports take seconds."""
    path = write_acquisition(tmp_path_factory.mktemp("long") / "long", falkenv3_params(channels=1, windows=8, samples=1))
    write_chunk(path, 0, [falkenv3_event([(0, 7, [1])])] * 1_000_000)
    return path


def exported_csv_events(files: list[Path]) -> int:
    # One row per event here: one window of one sample on one channel.
    return sum(len(f.read_text().splitlines()) - 1 for f in files)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_ctrl_c_stops_the_export_and_reports_what_was_written(long_run, tmp_path, fmt):
    if fmt == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out"
    with TerminalRun(f"export-{fmt}", long_run, out, "--events", "0:,0:") as run:
        run.wait_for(PROGRESS_FRAME.replace(r"(\d+)/", r"([1-9]\d*)/").encode())
        run.process.send_signal(signal.SIGINT)
        code, stdout, screen = run.finish()
    assert code == 130, (stdout, screen)
    assert "Traceback" not in screen and "Traceback" not in stdout
    assert "tarnstore: interrupted" in screen
    # The progress line was ended before the message.
    assert re.search(r"left *\r?\ntarnstore: interrupted", screen), screen
    last_drawn = int(re.findall(PROGRESS_FRAME, screen)[-1][0])
    reported = re.search(r"Interrupted after (\d+) of 2000000 events: exported (\d+) to (\d+) files? in (.*); "
                         r"(\d+) skipped", stdout)
    assert reported, stdout
    done, exported, file_count, skipped = (int(reported.group(i)) for i in (1, 2, 3, 5))
    assert reported.group(4) == str(out)
    assert (exported, skipped) == (done, 0)  # no event of this run is skipped
    assert last_drawn <= done < 2_000_000
    listed = [Path(line.strip()) for line in stdout.splitlines()[1:]]
    if fmt == "csv":
        files = sorted(out.glob("*.csv"), key=lambda p: int(re.search(r"chunk (\d+)", p.name).group(1)))
        assert [f.name for f in files] == [f"long (chunk {k}).csv" for k in range(file_count)]
        assert 0 < file_count < 2000
        if file_count <= 7:
            assert listed == files
        # Exactly the events reported are in the files, 1000 to a file, the last one finished.
        assert exported_csv_events(files) == exported
        assert file_count == -(-exported // 1000)
        assert files[-1].read_text().endswith("\n")
    else:
        assert listed == [out / "long.parquet"] and file_count == 1
        # One row per event here: the file holds exactly the events reported.
        assert pq.read_metadata(out / "long.parquet").num_rows == exported


# --- Parquet export ----------------------------------------------------------------------------


def test_export_parquet_writes_what_the_library_writes(capsys, run7, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "new" / "dir"
    code, stdout, stderr = run_cli(capsys, "export-parquet", run7, out, "--events", "0:10,1300")
    assert code == 0, stderr
    reference = tmp_path / "reference"
    reference.mkdir()
    with tarnstore.Acquisition(run7) as acq:
        written = tarnstore.export_parquet(acq, [*range(10), 1300], str(reference / "run7.parquet"))
    assert sorted(p.name for p in out.iterdir()) == ["run7.parquet"]
    assert pq.read_table(out / "run7.parquet").equals(pq.read_table(written))
    assert "Exported 9 of 11 events to 1 file" in stdout and "2 skipped" in stdout
    assert str(out / "run7.parquet") in stdout
    assert "Index out of bounds (1): 1300" in stderr
    assert "Failed to parse event: unexpected length of data (1): 3" in stderr


def test_export_parquet_without_pyarrow_names_the_extra(run7, tmp_path):
    # pyarrow made unimportable in the child, whether or not it is installed.
    code = ("import sys; sys.modules['pyarrow'] = None; from tarnstore._cli import main; "
            "sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", code, "export-parquet", str(run7), str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("tarnstore: error: ") and result.stderr.count("\n") == 1
    assert "pip install '.[parquet]'" in result.stderr
    assert "Traceback" not in result.stderr
    assert not list((tmp_path / "out").glob("*.parquet"))
