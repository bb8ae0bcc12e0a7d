"""`python -m tarnserve --simulate`: the whole system at work without a board.

Starts a server and a `tarn-boardsim` on loopback, connects them, sets the data format,
creates an acquisition, records for a few seconds and reads the result back with
`tarnstore`. Everything goes through the same HTTP API a client program would use.
"""

from __future__ import annotations

import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime
from pathlib import Path

CHANNELS, WINDOWS, SAMPLES = 4, 8, 64
METADATA = f"""params:
  model: falkenv3
  channels: {CHANNELS}
  windows: {WINDOWS}
  samples: {SAMPLES}
registers:
  run: 1
"""


class DemoError(RuntimeError):
    """A step of the demonstration failed; the message says which and why."""


def boardsim_path() -> str:
    """$TARN_BOARDSIM if set, else the simulator installed next to this interpreter, else the
    one on PATH."""
    explicit = os.environ.get("TARN_BOARDSIM")
    if explicit:
        return explicit
    beside = Path(sys.executable).parent / "tarn-boardsim"
    if beside.exists():
        return str(beside)
    found = shutil.which("tarn-boardsim")
    if found is None:
        raise DemoError("tarn-boardsim is not installed next to this Python or on PATH; set TARN_BOARDSIM")
    return found


class Client:
    """The few HTTP calls the demonstration makes, with the server's error text on failure."""

    def __init__(self, base: str):
        self.base = base

    def call(self, method: str, path: str, params: dict | None = None, body=None):
        url = self.base + path
        if params:
            url += "?" + urllib.parse.urlencode(params)
        data = None
        headers = {}
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=15) as reply:
                return json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            raise DemoError(f"{method} {path} failed: {error.code} {error.read().decode(errors='replace')}") from None


def _start_simulator(rate: float, link: str) -> tuple[subprocess.Popen, str]:
    # Over UDP the simulator prints "listening: <address>", over a pseudo-terminal
    # "serial: <path>".
    transport = ["--serial"] if link == "serial" else ["--board", "127.0.0.1:0"]
    announced = "serial: " if link == "serial" else "listening: "
    process = subprocess.Popen(
        [boardsim_path(), *transport, "--rate", str(rate), "--lifetime", "600",
         "--channels", str(CHANNELS), "--windows", str(WINDOWS), "--samples", str(SAMPLES)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    assert process.stdout is not None  # a pipe, asked for above
    try:
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline().strip() if ready else ""
        if not line.startswith(announced):
            raise DemoError(f"tarn-boardsim did not start ({line!r})")
    except BaseException:  # also Ctrl+C while it starts: it must not outlive the demonstration
        process.kill()
        process.wait()
        raise
    return process, line.split(": ", 1)[1]


def _stop_simulator(process: subprocess.Popen) -> None:
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    except BaseException:  # another Ctrl+C meanwhile
        process.kill()
        process.wait()
        raise


def run(server_cls, host: str, port: int, output: str, seconds: float, rate: float,
        link: str = "udp") -> int:
    import tarnstore

    # The simulated board's serial port is a pseudo-terminal, which is opened only when allowed.
    server = server_cls((host, port), output, serial_ports=["/dev/pts/*"] if link == "serial" else [])
    simulator = None
    try:
        server.start()
        client = Client(f"http://{host}:{port}")
        simulator, board = _start_simulator(rate, link)
        print(f"Server:    http://{host}:{port}/ (status page), http://{host}:{port}/api", flush=True)
        print(f"Simulator: tarn-boardsim on {board}, falkenv3 events of {CHANNELS} channels x "
              f"{WINDOWS} windows x {SAMPLES} samples at {rate:g} MB/s", flush=True)
        if link == "serial":
            client.call("PUT", "/connection/serial", {"port": board, "baud_rate": 921600})
        else:
            client.call("PUT", "/connection/udp", {"board": board, "receiver": "127.0.0.1:0"})
        client.call("PUT", "/server/data-format", {"model": "falkenv3", "events": "FACE", "answers": "CAFE"})
        name = datetime.now().strftime("demo-%Y%m%d-%H%M%S")
        client.call("POST", "/acq", {"name": name}, {"metadata": METADATA})
        client.call("PUT", "/acq/output", {"name": name})
        print(f"Recording into acquisition {name!r} for {seconds:g} s ...", flush=True)
        client.call("PUT", "/board/raw", body={"packages": ["ae000001"]})
        time.sleep(seconds)
        client.call("PUT", "/board/raw", body={"packages": ["ae000000"]})
        time.sleep(0.3)  # the last datagrams, then the writer's flush after a burst
        client.call("PUT", "/acq/output")
        details = client.call("GET", "/acq/show", {"name": name, "path": "true", "len": "true",
                                                   "chunk_count": "true", "total_size": "true"})
    finally:
        # Ctrl+C (KeyboardInterrupt) also ends here: nothing the demonstration started may
        # outlive it.
        try:
            if simulator is not None:
                _stop_simulator(simulator)
        finally:
            server.stop()

    path = os.path.abspath(details["path"])
    acquisition = tarnstore.Acquisition(path)
    events = len(acquisition)
    print(f"Recorded {events} events in {details['chunk_count']} chunk(s), "
          f"{details['total_size']} bytes on disk.", flush=True)
    print(f"Data: {path}", flush=True)
    if events:
        numbers = [acquisition.raw_event(i)["event_num"] for i in range(events)]
        gaps = sum(1 for a, b in zip(numbers, numbers[1:]) if b != a + 1)
        print(f"Event numbers {numbers[0]} to {numbers[-1]}, {gaps} gap(s); parsed event keys: "
              f"{sorted(acquisition[0])}", flush=True)
    # This interpreter is the one that has tarnstore (the system's python3 has not).
    code = f"import tarnstore; a = tarnstore.Acquisition({json.dumps(path)}); print(len(a), a[0].keys())"
    print("Read it with:", flush=True)
    print(f"  {shlex.join([sys.executable, '-c', code])}", flush=True)
    return 0 if events else 1
