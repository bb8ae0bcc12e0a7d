"""The tarnserve.Server object, the module attributes and the command line."""

from __future__ import annotations

import ctypes
import gc
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
import requests

import tarnserve

from conftest import pick_free_port
from ftdi_sim import fake_libraries


# ---------------------------------------------------------------------------- helpers


def accepts_connections(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) == 0


def can_listen(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
        except OSError:
            return False
        return True


LISTENER_CODE = """
import socket, sys, threading, time
port, reply = int(sys.argv[1]), None if sys.argv[2] == "-" else bytes.fromhex(sys.argv[2])
held = []
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", port))
sock.listen()
sock.settimeout(0.05)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("listening", flush=True)
accepted = 0
deadline = time.monotonic() + 60
while not done.is_set() and time.monotonic() < deadline:
    try:
        conn, _ = sock.accept()
    except OSError:
        continue
    accepted += 1
    if reply is None:  # accepts and never answers
        held.append(conn)
        continue
    with conn:
        try:
            conn.sendall(reply)
        except OSError:
            pass
print("accepted", accepted, flush=True)
"""


class Listener:
    """A loopback TCP listener that is not an HTTP server; counts what connects to it.

    It sends `reply` to each client and closes, or with `reply=None` holds every connection
    open without a word. It runs in a child process: the server's methods keep the
    interpreter lock while they wait, so a listener thread in this process could not answer
    meanwhile.
    """

    def __init__(self, port: int, reply: bytes | None):
        self._proc = subprocess.Popen(
            [sys.executable, "-c", LISTENER_CODE, str(port), "-" if reply is None else reply.hex()],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        read_until(self._proc, "listening", timeout=15)

    def close(self) -> int:
        """Stops the listener; returns how many connections it accepted."""
        try:
            out, _ = self._proc.communicate(input=b"", timeout=15)
        finally:
            self._proc.kill()
            self._proc.wait()
        return int(out.decode().split("accepted")[-1])


def read_until(proc: subprocess.Popen, needle: str, timeout: float) -> str:
    """Reads the child's output until `needle` shows up; fails after `timeout` seconds."""
    seen = ""
    deadline = time.monotonic() + timeout
    assert proc.stdout is not None
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while needle not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise AssertionError(f"{needle!r} not seen within {timeout} s; output:\n{seen}")
            chunk = os.read(proc.stdout.fileno(), 65536).decode(errors="replace")
            if not chunk:
                raise AssertionError(f"child ended before {needle!r}; output:\n{seen}")
            seen += chunk
    return seen


def run_child(code: str, *args: str, env=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=30,
        env=env,
    )


# ---------------------------------------------------------------------------- module


def test_module_attributes():
    for module in (tarnserve, tarnserve._tarnserve):
        assert module.__doc__ == "Add bindings for tarnserve"
        assert module.__version__ == "0.2.10"
        assert module.__all__ == ["__version__", "Server", "set_console_log_level"]
    assert tarnserve.Server is tarnserve._tarnserve.Server


def test_documented_signatures_and_docstrings():
    Server = tarnserve.Server
    for name in ("start", "stop", "is_running"):
        assert getattr(Server, name).__text_signature__ == "($self)"
    assert Server.wait.__text_signature__ == "($self, /, timeout=None)"
    assert Server.wait.__doc__.startswith("Wait until the server has ended.")
    assert Server.start.__doc__.startswith("Start the server")
    assert "TimeoutError" in Server.start.__doc__ and "OSError" in Server.start.__doc__
    assert Server.stop.__doc__.startswith("Stop the server")
    assert Server.is_running.__doc__.startswith("Check if the server is running.")
    assert Server.address.__doc__.startswith("Get the address of the server.")
    assert Server.output_directory.__doc__.startswith("Get the output directory of the server.")


# ---------------------------------------------------------------------------- constructor


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((["127.0.0.1", 7878], "/tmp/out"), {}, TypeError, "'addr' must be tuple, not list"),
        (("127.0.0.1:7878", "/tmp/out"), {}, TypeError, "'addr' must be tuple, not str"),
        ((("127.0.0.1",), "/tmp/out"), {}, TypeError, "'addr'"),
        ((("127.0.0.1", 7878, 1), "/tmp/out"), {}, TypeError, "'addr'"),
        (((127, 7878), "/tmp/out"), {}, TypeError, "'addr' host must be str"),
        ((("127.0.0.1", "7878"), "/tmp/out"), {}, TypeError, "'addr' port must be int"),
        ((("127.0.0.1", 7878.0), "/tmp/out"), {}, TypeError, "'addr' port must be int"),
        ((("127.0.0.1", 65536), "/tmp/out"), {}, TypeError, "'addr' port must be in 0..65535"),
        ((("127.0.0.1", -1), "/tmp/out"), {}, TypeError, "'addr' port must be in 0..65535"),
        ((("127.0.0.1", 2**70), "/tmp/out"), {}, TypeError, "'addr' port must be in"),
        ((("127.0.0.1", 7878), 5), {}, TypeError, "'output' must be str, not int"),
        ((("127.0.0.1", 7878), b"/tmp/out"), {}, TypeError, "'output' must be str, not bytes"),
        # Standard argument errors.
        ((), {}, TypeError, "incompatible constructor arguments"),
        ((("127.0.0.1", 7878),), {}, TypeError, "incompatible constructor arguments"),
        ((("127.0.0.1", 7878), "/tmp/o", 3), {}, TypeError, "incompatible constructor arguments"),
        ((), {"addr": ("127.0.0.1", 1), "output": "/o", "extra": 1}, TypeError, "incompatible"),
        ((("127.0.0.1", 1),), {"addr": ("127.0.0.1", 1), "output": "/o"}, TypeError, "incompatible"),
        # Numeric socket addresses only.
        ((("localhost", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax: localhost:7878"),
        ((("::1", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax: ::1:7878"),
        ((("", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax: :7878"),
        ((("1.2.3", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
        ((("127.0.0.01", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
        ((("[::1", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
        ((("[127.0.0.1]", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
        ((("127.0.0.1:80", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
        ((("[fe80::1%eth0]", 7878), "/tmp/o"), {}, ValueError, "invalid socket address syntax"),
    ],
)
def test_constructor_rejects(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        tarnserve.Server(*args, **kwargs)
    assert type(info.value) is exc
    assert text in str(info.value)


@pytest.mark.parametrize(
    "host, port, output, address",
    [
        ("127.0.0.1", 7878, "/tmp/out", ("127.0.0.1", 7878)),
        ("[::1]", 7878, "relative/dir", ("::1", 7878)),
        ("[::ffff:10.0.0.1]", 1, "", ("::ffff:10.0.0.1", 1)),
        ("0.0.0.0", 0, "/tmp/ünïcode", ("0.0.0.0", 0)),
        ("255.255.255.255", 65535, "/x", ("255.255.255.255", 65535)),
    ],
)
def test_constructor_accepts(host, port, output, address):
    server = tarnserve.Server((host, port), output)
    assert server.address == address
    assert server.output_directory == output
    assert server.is_running() is False
    by_keyword = tarnserve.Server(output=output, addr=(host, port))
    assert by_keyword.address == address


def test_output_directory_not_utf8():
    undecodable = os.fsdecode(b"/tmp/out-\xff")
    server = tarnserve.Server(("127.0.0.1", 7878), undecodable)
    with pytest.raises(ValueError, match="^path is not valid utf-8$"):
        server.output_directory
    assert server.address == ("127.0.0.1", 7878)


# ---------------------------------------------------------------------------- lifecycle


def test_not_started_server_touches_no_network(free_port):
    listener = Listener(free_port, reply=b"")
    try:
        server = tarnserve.Server(("127.0.0.1", free_port), "/tmp/out")
        assert server.stop() is None
        assert server.is_running() is False
    finally:
        accepted = listener.close()
    assert accepted == 0


def test_start_stop_and_restart_on_the_same_port(free_port, tmp_path):
    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    for _ in range(2):
        assert server.start() is None
        assert server.is_running() is True
        # An unknown path still gets an HTTP answer: what the start-up probe relies on.
        assert requests.get(f"http://127.0.0.1:{free_port}/no/such/path", timeout=5).status_code == 404
        assert server.stop() is None
        assert server.is_running() is False
        assert not accepts_connections(free_port)
        assert can_listen(free_port)
    server.stop()  # stopping a stopped server is harmless


def test_port_zero_reports_the_port_the_system_picked(tmp_path):
    server = tarnserve.Server(("127.0.0.1", 0), str(tmp_path))
    assert server.address == ("127.0.0.1", 0)
    for _ in range(2):  # each start binds port 0 afresh
        server.start()
        try:
            host, port = server.address
            assert host == "127.0.0.1" and port != 0
            assert requests.get(f"http://127.0.0.1:{port}/no/such/path", timeout=5).status_code == 404
        finally:
            server.stop()
        # The address it served on stays readable after the stop, and is released.
        assert server.address == ("127.0.0.1", port)
        assert not accepts_connections(port)


def test_second_start_while_running_is_a_no_op(server, free_port):
    assert server.start() is None
    assert server.is_running() is True
    server.stop()
    # Had the second start orphaned a service task, something would still hold the port.
    assert not accepts_connections(free_port)
    assert can_listen(free_port)


def test_two_servers_in_one_process_share_the_logger(free_port, tmp_path):
    first = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    second_port = pick_free_port()
    second = tarnserve.Server(("127.0.0.1", second_port), str(tmp_path))
    first.start()
    try:
        second.start()  # the logger is already installed: not an error
        assert first.is_running() and second.is_running()
    finally:
        second.stop()
        first.stop()
    assert not accepts_connections(free_port) and not accepts_connections(second_port)


def test_dropping_a_running_server_cancels_its_service(free_port, tmp_path):
    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    server.start()
    assert accepts_connections(free_port)
    del server
    gc.collect()
    assert not accepts_connections(free_port)
    assert can_listen(free_port)


def test_missing_d3xx_library_is_only_a_warning(free_port, tmp_path):
    try:
        ctypes.CDLL("libftd3xx.so")
        pytest.skip("a real libftd3xx.so is installed")
    except OSError:
        pass
    env = {k: v for k, v in os.environ.items() if k != "TARN_D3XX_LIBRARY"}
    result = run_child(
        """
        import sys, tarnserve
        first = tarnserve.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
        first.start()  # installs the logger, which the next constructor's warning reaches
        second = tarnserve.Server(("127.0.0.1", 1), sys.argv[2])
        print("created", second.address, flush=True)
        first.stop()
        """,
        str(free_port),
        str(tmp_path),
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert (
        " WARN " in result.stdout
        and "The D3XX library could not be loaded: D3XX devices will not be usable." in result.stdout
    )
    assert "created ('127.0.0.1', 1)" in result.stdout


@pytest.mark.parametrize(
    "reply", [b"SSH-2.0-not-http\r\n", b"", None], ids=["garbage", "close", "silent"]
)
def test_start_on_a_port_held_by_another_listener_fails_without_touching_it(free_port, tmp_path, reply):
    listener = Listener(free_port, reply=reply)
    try:
        # In a child: a start or stop that hung would hang this whole test run.
        result = run_child(
            """
            import errno, sys, time, tarnserve
            server = tarnserve.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
            began = time.monotonic()
            try:
                server.start()
                print("started")
            except Exception as error:
                print(type(error).__name__, error, error.errno == errno.EADDRINUSE, sep="|")
            print("start took", time.monotonic() - began)
            print("running", server.is_running())
            began = time.monotonic()
            server.stop()
            print("stop took", time.monotonic() - began)
            """,
            str(free_port),
            str(tmp_path),
        )
    finally:
        accepted = listener.close()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"OSError|error binding to 127.0.0.1:{free_port}: Address already in use|True" in lines
    assert "running False" in lines
    took = {line.split(" took ")[0]: float(line.split(" took ")[1]) for line in lines if " took " in line}
    assert took["start"] < 0.5 and took["stop"] < 0.5, result.stdout
    assert accepted == 0  # nothing went to a server this object does not own


def test_a_second_server_on_the_same_port_cannot_touch_the_first(server, server_url, free_port, tmp_path):
    metadata = "params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\nregisters:\n  run: 1\n"
    created = requests.post(f"{server_url}/acq", params={"name": "run"}, json={"metadata": metadata}, timeout=5)
    assert created.status_code == 200, created.text
    assert requests.put(f"{server_url}/acq/output", params={"name": "run"}, timeout=5).status_code == 200
    second = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    with pytest.raises(OSError, match=f"^error binding to 127.0.0.1:{free_port}: Address already in use$"):
        second.start()
    assert second.is_running() is False
    second.stop()
    del second
    gc.collect()
    # The first server still records into its output: its workers were left alone.
    response = requests.get(f"{server_url}/acq/output", timeout=3)
    assert (response.status_code, response.json()) == (200, {"name": "run"})
    assert server.is_running() is True


def test_wait_returns_when_no_server_runs(free_port, tmp_path):
    server = tarnserve.Server(("127.0.0.1", free_port), str(tmp_path))
    assert server.wait() is True  # never started
    server.start()
    try:
        began = time.monotonic()
        assert server.wait(0.2) is False
        assert 0.15 <= time.monotonic() - began < 2
    finally:
        server.stop()
    assert server.wait() is True and server.wait(0) is True


def test_start_reports_an_unusable_log_directory_as_os_error(free_port, tmp_path):
    env = dict(os.environ, XDG_DATA_HOME="/dev/null/not-a-directory")
    result = run_child(
        """
        import sys, tarnserve
        server = tarnserve.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
        try:
            server.start()
        except Exception as error:
            print(type(error).__name__, error, sep="|")
        print("running", server.is_running())
        """,
        str(free_port),
        str(tmp_path),
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert "OSError|failed to create log directory" in result.stdout
    assert "running False" in result.stdout
    assert not accepts_connections(free_port)


def test_interrupt_raises_keyboard_interrupt_and_the_service_cleans_up(free_port, tmp_path):
    code = """
        import sys, time, tarnserve
        server = tarnserve.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
        server.start()
        try:
            print("ready", flush=True)  # inside the try: the signal may follow at once
            for _ in range(200):
                time.sleep(0.05)
            print("no interrupt arrived", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt raised", flush=True)
        finally:
            server.stop()
        """
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), str(free_port), str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    try:
        seen = read_until(proc, "ready", timeout=15)
        proc.send_signal(signal.SIGINT)
        rest, _ = proc.communicate(timeout=20)
    finally:
        proc.kill()
        proc.wait()
    output = seen + rest.decode(errors="replace")
    assert "KeyboardInterrupt raised" in output
    assert "Interrupted. Cleaning up..." in output
    assert proc.returncode == 0, output
    assert not accepts_connections(free_port)


# ---------------------------------------------------------------------------- command line


def test_cli_help():
    result = subprocess.run(
        [sys.executable, "-m", "tarnserve", "--help"], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0
    assert "--listen HOST:PORT" in result.stdout
    assert "--output DIR" in result.stdout


def test_cli_rejects_a_bad_listen_address(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "tarnserve", "--listen", "localhost:7878", "--output", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode != 0
    assert "invalid socket address syntax" in result.stderr


def ignore_sigint():
    """As a shell starts a background job: SIGINT ignored from the start."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize(
    "signum, background",
    [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGINT, True)],
    ids=["SIGTERM", "SIGINT", "SIGINT-background"],
)
def test_cli_serves_until_signalled_then_exits_cleanly(free_port, tmp_path, signum, background):
    proc = subprocess.Popen(
        [
            sys.executable, "-m", "tarnserve",
            "--listen", f"127.0.0.1:{free_port}",
            "--output", str(tmp_path),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        preexec_fn=ignore_sigint if background else None,
    )
    try:
        seen = read_until(proc, "/api", timeout=15)
        assert f"http://127.0.0.1:{free_port}/\n" in seen
        assert f"http://127.0.0.1:{free_port}/api" in seen
        status = requests.get(f"http://127.0.0.1:{free_port}/", timeout=5)
        assert status.status_code == 200
        signalled = time.monotonic()
        proc.send_signal(signum)
        rest, _ = proc.communicate(timeout=20)
        took = time.monotonic() - signalled
    finally:
        proc.kill()
        proc.wait()
    output = seen + rest.decode(errors="replace")
    assert proc.returncode == 0, output
    if signum == signal.SIGINT:
        assert "Interrupted. Cleaning up..." in output
    # A clean stop: no request left waiting for workers that were already stopped.
    assert "request failed" not in output, output
    assert took < 3, output
    assert not accepts_connections(free_port)
    assert can_listen(free_port)


D2XX_WARNING = "The D2XX library could not be loaded: D2XX devices will not be usable."


@pytest.mark.parametrize("library", ["missing", "loaded"])
def test_cli_on_port_zero_names_its_port_and_reports_a_missing_d2xx_library_once(library, tmp_path):
    if library == "missing":
        try:
            ctypes.CDLL("libftd2xx.so")
            pytest.skip("a real libftd2xx.so is installed")
        except OSError:
            pass
        path = str(tmp_path / "no-such-libftd2xx.so")
    else:
        path = fake_libraries()["fake_ftd2xx"]
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarnserve", "--listen", "127.0.0.1:0", "--output", str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env={**os.environ, "TARN_D2XX_LIBRARY": path},
    )
    try:
        seen = read_until(proc, "/api", timeout=15)
        page = re.search(r"Status page: http://127\.0\.0\.1:(\d+)/\n", seen)
        assert page, seen
        port = int(page.group(1))
        assert port != 0 and f"Running server on 127.0.0.1:{port}" in seen
        assert requests.get(f"http://127.0.0.1:{port}/", timeout=5).status_code == 200
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=20)
    finally:
        proc.kill()
        proc.wait()
    output = seen + rest.decode(errors="replace")
    assert proc.returncode == 0, output
    warnings = [line for line in output.splitlines() if D2XX_WARNING in line]
    if library == "loaded":
        assert warnings == [], output
        return
    assert len(warnings) == 1 and " WARN " in warnings[0], output
    # Logged once the server is up, so after its own start-up lines.
    assert output.index(f"Running server on 127.0.0.1:{port}") < output.index(D2XX_WARNING)


def test_cli_on_a_port_in_use_fails_and_leaves_its_server_alone(server, server_url, free_port, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{free_port}", "--output", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == 1
    assert f"error: error binding to 127.0.0.1:{free_port}: Address already in use\n" in result.stderr
    assert "Status page" not in result.stdout
    assert requests.get(f"{server_url}/acq/output", timeout=3).status_code == 200


def running_simulators(marker: str) -> list[int]:
    """Pids of tarn-boardsim processes whose command line holds `marker`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if any(a.endswith("tarn-boardsim") for a in args) and marker in args:
            pids.append(int(entry))
    return pids


def test_cli_simulate_ends_cleanly_on_ctrl_c(tmp_path):
    rate = "0.4321"  # marks this run's simulator
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarnserve", "--simulate", "--seconds", "60", "--rate", rate,
         "--output", str(tmp_path / "acqs")],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    try:
        seen = read_until(proc, "Recording into", timeout=30)
        assert running_simulators(rate)
        proc.send_signal(signal.SIGINT)
        rest, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    output = seen + rest.decode(errors="replace")
    assert proc.returncode == 130, output
    assert "Traceback" not in output, output
    assert "Demonstration interrupted" in output
    port = int(output.split("Server:    http://127.0.0.1:")[1].split("/")[0])
    assert not accepts_connections(port)
    assert running_simulators(rate) == []
