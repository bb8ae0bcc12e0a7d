"""Shared fixtures: an isolated log directory for the session, free ports and a running server."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile

import pytest


def pytest_configure(config):
    """Each session gets a temporary folder of its own, removed when it ends.

    pytest's shared folder (pytest-of-<user>) is pruned by every session that starts, so two
    sessions at once (parallel copies, a second terminal) would delete each other's files.
    """
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="tarn-pytest-")
        config._tarn_own_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    own = getattr(config, "_tarn_own_basetemp", None)
    if own is not None:
        shutil.rmtree(own, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def isolated_data_home(tmp_path_factory):
    """Keeps server logs out of the real home: the logger writes under $XDG_DATA_HOME."""
    path = tmp_path_factory.mktemp("xdg-data-home")
    previous = os.environ.get("XDG_DATA_HOME")
    os.environ["XDG_DATA_HOME"] = str(path)
    yield path
    if previous is None:
        os.environ.pop("XDG_DATA_HOME", None)
    else:
        os.environ["XDG_DATA_HOME"] = previous


@pytest.fixture(scope="session", autouse=True)
def quiet_console():
    """Keeps server records off the console of the test run, and restores it at the end.

    The logger of this process writes every record to standard output from the thread that
    logs, and some come from a server's threads after the test that started it has ended
    (a worker that ends once its server is gone): pytest's capture is paused between test
    phases, so those records landed between the progress dots or in a later test's output.
    The log files still receive every record.
    """
    import tarnserve

    previous = tarnserve.set_console_log_level(None)
    yield
    tarnserve.set_console_log_level(previous)


@pytest.fixture(autouse=True)
def console_for_fd_capture(request):
    """A test that reads standard output with capfd sees the server records, as a host
    program with the default console would."""
    if not {"capfd", "capfdbinary"} & set(request.fixturenames):
        yield
        return
    import tarnserve

    previous = tarnserve.set_console_log_level("trace")
    yield
    tarnserve.set_console_log_level(previous)


def pick_free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


@pytest.fixture
def free_port() -> int:
    """A loopback TCP port that was free a moment ago."""
    return pick_free_port()


@pytest.fixture
def server(free_port, tmp_path):
    """A started tarnserve.Server on 127.0.0.1 with a fresh output directory."""
    import tarnserve

    output = tmp_path / "acquisitions"
    output.mkdir()
    # The board simulator's serial ports are pseudo-terminals: allowed for the tests.
    instance = tarnserve.Server(("127.0.0.1", free_port), str(output), serial_ports=["/dev/pts/*"])
    instance.start()
    try:
        yield instance
    finally:
        instance.stop()


@pytest.fixture
def server_url(server) -> str:
    host, port = server.address
    return f"http://{host}:{port}"


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs to record onto; the test is skipped where it cannot be mounted."""
    mount = tmp_path / "small-disk"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True, timeout=30)
