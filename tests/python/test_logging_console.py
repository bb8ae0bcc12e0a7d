"""The console output of the process-wide logger: its level, and a test run that stays clean."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tarnserve

RECORD = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")
CONFTEST = pathlib.Path(__file__).with_name("conftest.py")


def run_python(code: str, data_home: pathlib.Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, XDG_DATA_HOME=str(data_home))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, env=env)


def test_console_level_is_set_and_returned():
    previous = tarnserve.set_console_log_level("WARN")
    try:
        assert tarnserve.set_console_log_level(None) == "warn"
        assert tarnserve.set_console_log_level("debug") is None
        with pytest.raises(ValueError, match="'trace', 'debug', 'info', 'warn', 'error' or None"):
            tarnserve.set_console_log_level("loud")
        with pytest.raises(TypeError):
            tarnserve.set_console_log_level(3)
        assert tarnserve.set_console_log_level("Error") == "debug"
    finally:
        tarnserve.set_console_log_level(previous)


def test_console_level_filters_standard_output_but_not_the_log_file(tmp_path, free_port):
    result = run_python(
        f"""
        import tarnserve
        tarnserve.set_console_log_level("warn")
        server = tarnserve.Server(("127.0.0.1", {free_port}), {str(tmp_path)!r})
        server.start()
        server.stop()
        tarnserve.set_console_log_level("info")
        print("--- info from here", flush=True)
        server.start()
        server.stop()
        """,
        tmp_path / "data",
    )
    assert result.returncode == 0, result.stderr
    quiet, _, loud = result.stdout.partition("--- info from here\n")
    # At "warn" only warnings pass (a missing D2XX library is one).
    assert {m.group(1) for m in RECORD.finditer(quiet)} <= {"WARN", "ERROR"}, quiet
    assert "Running server on" not in quiet, quiet
    levels = {m.group(1) for m in RECORD.finditer(loud)}
    assert "INFO" in levels and "DEBUG" not in levels, loud
    assert f"Running server on 127.0.0.1:{free_port}" in loud
    (log_file,) = (tmp_path / "data" / "Tarnwick" / "logs").iterdir()
    text = log_file.read_text()
    assert text.count("Running server on") == 2 and " DEBUG " in text, text


def test_records_of_a_stopped_server_stay_out_of_later_test_output(tmp_path):
    (tmp_path / "conftest.py").write_text(CONFTEST.read_text())
    (tmp_path / "test_pair.py").write_text(textwrap.dedent(
        """
        import time

        def test_first(server):
            assert server.is_running()

        def test_second():
            # A record that the first test's server logs late would land in this test.
            time.sleep(0.5)
        """
    ))
    # -rA prints what every test wrote to standard output, in every phase.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout
    assert not RECORD.search(result.stdout), result.stdout
