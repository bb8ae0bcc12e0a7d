"""Recording rate: tarn-boardsim streams 4 KB falkenv3 events over loopback UDP at each offered
rate for --seconds, (a) into a server process that records them into an acquisition, and
(b) into bench/udp_min_receiver (the baseline: recvmmsg batches appended to a file).

Afterwards every event is checked byte for byte against what the simulator generates for its
sequence number: from the acquisition through tarnstore, and from the baseline's file after
reassembling the datagrams. Events missing, cut or merged count as lost.

Prints `name: value unit` lines per rate (recorded MB/s, lost events, the server's peak RSS)
and the highest lossless rate of both with their ratio. Goals: the server lossless at
100 MB/s, its lossless rate at least 0.8x the baseline's, peak RSS under 200 MB. Where the
server loses events, the lines on socket drops, socket queue, drain time, thread load and time
spent waiting for a processor say at which stage and whether the machine was simply busy.

Usage: python bench/bench_ingest.py [--rates 50,100,150,200] [--seconds 30]
       [--min-receiver PATH] [--only server|minimal] [--timeline] [--clients N]
       [--baseline-python PATH] [--unsynced-baseline]
With --unsynced-baseline, each rate is also recorded by the same server with the chunk writer's
grouped syncs off (TARN_BENCH_UNSYNCED_INDEX=1: index entries follow their data into the page
cache at once), as `unsynced_server_*` lines: what the power-cut safety costs.
With --baseline-python, each rate is also recorded by the server that interpreter imports
(an earlier build, installed in a venv of its own), as `baseline_server_*` lines, so a change
is measured beside the figures it must keep, in the same run on the same machine.
With --clients N, N threads keep the API busy (listing, show-all, event fetch, debug info)
while the server records, to show that serving clients costs no events.
The baseline binary is --min-receiver, else $TARN_UDP_MIN_RECEIVER, else the newest
build/*/bench/udp_min_receiver (configure with -DTARN_BUILD_BENCH=ON).
"""

from __future__ import annotations

import argparse
import math
import mmap
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import requests

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
from boardsim import BoardSim, attach_server, expected_event  # noqa: E402

from benchlib import free_port  # noqa: E402

CHANNELS, WINDOWS, SAMPLES = 4, 8, 64
STOP = bytes.fromhex("face")
HEADER_SIZE = 16
ANSWER_KIND = 1
TICKS = os.sysconf("SC_CLK_TCK")


# --- what the simulator sends ------------------------------------------------------------------


class EventChecker:
    """Tells whether a byte string is exactly the simulator's event for some sequence number.

    The body of event s depends only on s modulo lcm(4096, windows), so one table of bodies
    makes checking every event a slice comparison."""

    def __init__(self, channels: int = CHANNELS, windows: int = WINDOWS, samples: int = SAMPLES, stop: bytes = STOP):
        self.period = math.lcm(4096, windows)
        r = np.arange(self.period)[:, None, None, None]
        w = np.arange(windows)[None, :, None, None]
        c = np.arange(channels)[None, None, :, None]
        s = np.arange(samples)[None, None, None, :]
        body = np.empty((self.period, windows, channels, samples + 1), dtype=">u2")
        body[..., 0] = ((c[..., 0] << 9) | (((r[..., 0] + w[..., 0]) % windows) << 1))
        body[..., 1:] = ((r + 31 * c + 7 * w + s) % 4096) << 1
        self.bodies = [row.tobytes() + stop for row in body.reshape(self.period, -1)]
        self.size = 6 + len(self.bodies[0])
        for sequence in (0, 1, self.period + 5):  # the table agrees with the reference encoder
            assert self.header(sequence) + self.bodies[sequence % self.period] == expected_event(
                sequence, channels, windows, samples, stop)

    @staticmethod
    def header(sequence: int) -> bytes:
        return b"".join((((sequence >> shift) & 0xFFF) << 1).to_bytes(2, "big") for shift in (24, 12, 0))

    def sequence_of(self, event: bytes) -> int | None:
        if len(event) != self.size:
            return None
        words = [int.from_bytes(event[i : i + 2], "big") for i in (0, 2, 4)]
        if any(word & 0xE001 for word in words):
            return None
        sequence = ((words[0] >> 1) << 24) | ((words[1] >> 1) << 12) | (words[2] >> 1)
        return sequence if event[6:] == self.bodies[sequence % self.period] else None


@dataclass
class Tally:
    """Events found intact, in increasing sequence order, out of `sent`."""

    intact: int = 0
    damaged: int = 0
    last: int = -1

    def add(self, checker: EventChecker, event: bytes) -> None:
        sequence = checker.sequence_of(event)
        if sequence is None or sequence <= self.last:
            self.damaged += 1
        else:
            self.intact += 1
            self.last = sequence

    def lost(self, sent: int) -> int:
        return sent - self.intact


# --- process and socket observation ----------------------------------------------------------------


def socket_inodes(pid: int) -> set[str]:
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def udp_sockets(pid: int) -> list[tuple[int, int]]:
    """(bytes queued for reading, datagrams dropped) of each UDP socket that `pid` holds."""
    inodes = socket_inodes(pid)
    found = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[9] in inodes:
                    found.append((int(fields[4].split(":")[1], 16), int(fields[-1])))
    return found


def thread_cpu(pid: int) -> dict[str, float]:
    """Processor seconds per thread, keyed "tid/name"."""
    times = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "stat").read_text()
        except OSError:
            continue
        name = text[text.index("(") + 1 : text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        times[f"{task.name}/{name}"] = (int(fields[11]) + int(fields[12])) / TICKS
    return times


def run_queue_wait(pid: int) -> float:
    """Seconds the threads of `pid` spent ready to run but waiting for a processor."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[1])
        except (OSError, IndexError):
            continue
    return total / 1e9


def status_kb(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def meminfo_mb(key: str) -> float:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024 / 1e6
    raise KeyError(key)


class Watch:
    """Samples a process's UDP socket queue and memory while a stream runs. With a label, it
    also writes a line per second to standard error: memory, socket queue and drops, what
    `stored()` says has reached the files, and the system's dirty and writeback pages, which
    together show which stage falls behind first."""

    def __init__(self, pid: int, timeline: str | None = None, stored=None):
        self.pid = pid
        self.timeline, self.stored = timeline, stored
        self.next_line = 0.0
        self.queue_peak = 0
        self.rss_peak_kb = 0
        self.drops_before = sum(d for _, d in udp_sockets(pid))
        self.cpu_before = thread_cpu(pid)
        self.wait_before = run_queue_wait(pid)
        self.started = time.monotonic()

    def sample(self) -> None:
        sockets = udp_sockets(self.pid)
        rss_kb = status_kb(self.pid, "VmRSS")
        self.queue_peak = max([self.queue_peak] + [q for q, _ in sockets])
        self.rss_peak_kb = max(self.rss_peak_kb, rss_kb)
        elapsed = time.monotonic() - self.started
        if self.timeline and elapsed >= self.next_line:
            self.next_line += 1.0
            stored = f" stored={self.stored() / 1e6:.0f}MB" if self.stored else ""
            print(f"{self.timeline} t={elapsed:.1f}s rss={rss_kb * 1024 / 1e6:.0f}MB "
                  f"queue={sum(q for q, _ in sockets) / 1e6:.1f}MB "
                  f"drops={sum(d for _, d in sockets) - self.drops_before}{stored} "
                  f"dirty={meminfo_mb('Dirty'):.0f}MB writeback={meminfo_mb('Writeback'):.0f}MB",
                  file=sys.stderr, flush=True)

    def stream_ended(self) -> None:
        """Freezes the per-thread load over the streaming time."""
        wall = time.monotonic() - self.started
        after = thread_cpu(self.pid)
        self.cpu_wait = run_queue_wait(self.pid) - self.wait_before
        self.thread_load = sorted(
            ((100.0 * (after[k] - self.cpu_before.get(k, 0.0)) / wall, k) for k in after), reverse=True)

    def drops(self) -> int:
        return sum(d for _, d in udp_sockets(self.pid)) - self.drops_before


def run_sim_while(sim: BoardSim, watch: Watch, seconds: float) -> dict[str, int]:
    deadline = time.monotonic() + seconds + 60
    while sim.process.poll() is None and time.monotonic() < deadline:
        watch.sample()
        time.sleep(0.1)
    watch.stream_ended()
    return sim.wait(timeout=30)


def wait_until_still(size_of, still: float, limit: float) -> float:
    """Waits until size_of() has not changed for `still` seconds; returns the seconds from the
    call to its last change."""
    started = time.monotonic()
    last_size, last_change = size_of(), started
    while time.monotonic() - last_change < still and time.monotonic() - started < limit:
        time.sleep(0.05)
        size = size_of()
        if size != last_size:
            last_size, last_change = size, time.monotonic()
    return last_change - started


# --- the server ----------------------------------------------------------------------------------


class ServerProcess:
    """`python -m tarnserve` on a free loopback port, its console in a file, stopped by SIGTERM."""

    def __init__(self, workdir: Path, python: str = sys.executable, unsynced: bool = False):
        self.output = workdir / "acq"
        self.output.mkdir(parents=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, XDG_DATA_HOME=str(workdir / "data"))
        env.pop("TARN_BENCH_UNSYNCED_INDEX", None)
        if unsynced:
            env["TARN_BENCH_UNSYNCED_INDEX"] = "1"
        self.console = open(workdir / "server-console.log", "wb")
        self.process = subprocess.Popen(
            [python, "-m", "tarnserve", "--listen", f"127.0.0.1:{self.port}", "--output", str(self.output)],
            stdout=self.console, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        while True:
            try:
                requests.get(f"{self.url}/acq/output", timeout=1)
                return
            except requests.ConnectionError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the server did not start; see its console log") from None
                time.sleep(0.05)

    @property
    def pid(self) -> int:
        return self.process.pid

    def call(self, method: str, path: str, **kwargs) -> requests.Response:
        reply = requests.request(method, f"{self.url}{path}", timeout=15, **kwargs)
        if reply.status_code != 200:
            raise RuntimeError(f"{method} {path}: {reply.status_code} {reply.text}")
        return reply

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.console.close()


def metadata_yaml() -> str:
    return f"params:\n  model: falkenv3\n  channels: {CHANNELS}\n  windows: {WINDOWS}\n  samples: {SAMPLES}\nregisters: {{}}\n"


def record_from(server: ServerProcess, sim: BoardSim) -> Path:
    """Attaches the server to the simulator and makes a new acquisition its output; its path."""
    attach_server(server.url, sim)
    server.call("POST", "/acq", params={"name": "run"}, json={"metadata": metadata_yaml()})
    server.call("PUT", "/acq/output", params={"name": "run"})
    return server.output / "run"


def index_bytes(directory: Path) -> int:
    return sum(p.stat().st_size for p in directory.glob("*.idx"))


class ApiClients:
    """Threads that keep the API busy while the server records: listing, showing every
    acquisition with sizes, fetching the newest events and reading the debug figures, each
    over its own keep-alive connection."""

    def __init__(self, url: str, count: int):
        import threading

        self.url, self.requests, self.failures = url, 0, 0
        self.stop = threading.Event()
        paths = [("/acq/list", {}), ("/acq/show-all", {"len": "true", "total_size": "true"}),
                 ("/acq/event", {"acquisition": "run", "index": 0}), ("/server/debug-info", {})]
        self.threads = [threading.Thread(target=self._loop, args=paths[i % len(paths)]) for i in range(count)]
        for t in self.threads:
            t.start()

    def _loop(self, path: str, params: dict) -> None:
        with requests.Session() as session:
            while not self.stop.is_set():
                r = session.get(self.url + path, params=params, timeout=30)
                self.requests += 1
                self.failures += r.status_code != 200

    def close(self) -> None:
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


def run_server(rate: float, seconds: float, checker: EventChecker, workdir: Path, timeline: bool,
               clients: int = 0, python: str = sys.executable, unsynced: bool = False) -> dict:
    import tarnstore

    server = ServerProcess(workdir, python, unsynced)
    api = None
    try:
        with BoardSim("--rate", f"{rate:g}", "--duration", f"{seconds:g}", "--exit-when-done",
                      lifetime=seconds + 120) as sim:
            acq_dir = record_from(server, sim)
            watch = Watch(server.pid, f"server_{rate:g}MBps" if timeline else None,
                          stored=lambda: index_bytes(acq_dir) // 8 * checker.size)
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})  # the run register
            if clients:
                api = ApiClients(server.url, clients)
            try:
                totals = run_sim_while(sim, watch, seconds)
            finally:
                if api:
                    api.close()
        # The server may still hold a backlog: wait until its writer has taken everything.
        drain = wait_until_still(lambda: index_bytes(acq_dir), still=1.0, limit=120)
        drops = watch.drops()
        server.call("PUT", "/acq/output")  # no name: the writer finalizes its chunk
        wait_until_still(lambda: sum(p.stat().st_size for p in acq_dir.glob("*.bin")), still=0.3, limit=10)
        peak_kb = status_kb(server.pid, "VmHWM")
    finally:
        server.stop()

    tally = Tally()
    acq = tarnstore.Acquisition(str(acq_dir))
    for index in range(len(acq)):
        tally.add(checker, acq.raw_event(index)["rawdata"])
    shutil.rmtree(acq_dir)
    return {"totals": totals, "tally": tally, "drops": drops, "queue_peak": watch.queue_peak,
            "api_requests": api.requests if api else None, "api_failures": api.failures if api else None,
            "drain": drain, "peak_rss_kb": peak_kb, "threads": watch.thread_load, "cpu_wait": watch.cpu_wait}


# --- the baseline receiver --------------------------------------------------------------------------


def min_receiver_path(explicit: str | None) -> str:
    if explicit:
        return explicit
    if os.environ.get("TARN_UDP_MIN_RECEIVER"):
        return os.environ["TARN_UDP_MIN_RECEIVER"]
    built = sorted(REPO.glob("build/*/bench/udp_min_receiver"), key=lambda p: p.stat().st_mtime)
    if not built:
        raise FileNotFoundError("udp_min_receiver is not built; configure with -DTARN_BUILD_BENCH=ON "
                                "and build the target, or pass --min-receiver")
    return str(built[-1])


def tally_datagram_file(path: Path, checker: EventChecker) -> tuple[Tally, int]:
    """Reassembles events from whole datagrams laid back to back, cutting where a payload ends
    with the stop word (as the server's packager would); returns the tally and the number of
    datagrams missing from the counter sequence."""
    tally = Tally()
    missing = 0
    size = path.stat().st_size
    if size == 0:
        return tally, 0
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
        position, expected_counter, parts = 0, None, []
        while position + HEADER_SIZE <= size:
            counter = int.from_bytes(data[position : position + 4], "big")
            length = int.from_bytes(data[position + 4 : position + 6], "big")
            kind = data[position + 6]
            payload = data[position + HEADER_SIZE : position + HEADER_SIZE + length]
            position += HEADER_SIZE + length
            if expected_counter is not None and counter != expected_counter:
                missing += (counter - expected_counter) % (1 << 32)
            expected_counter = (counter + 1) % (1 << 32)
            if kind == ANSWER_KIND:
                continue
            parts.append(payload)
            if payload.endswith(STOP):
                tally.add(checker, b"".join(parts))
                parts = []
        if parts:
            tally.damaged += 1
    return tally, missing


def run_minimal(rate: float, seconds: float, checker: EventChecker, workdir: Path, binary: str,
                timeline: bool) -> dict:
    out_file = workdir / "datagrams.bin"
    receiver = subprocess.Popen([binary, "--bind", "127.0.0.1:0", "--output", str(out_file),
                                 "--seconds", f"{seconds + 180:g}"], stdout=subprocess.PIPE, text=True)
    try:
        address = receiver.stdout.readline().strip().split(": ", 1)[1]
        receiver.stdout.readline()  # the granted buffer size
        watch = Watch(receiver.pid, f"minimal_{rate:g}MBps" if timeline else None,
                      stored=lambda: out_file.stat().st_size)
        with BoardSim("--receiver", address, "--start", "--rate", f"{rate:g}", "--duration", f"{seconds:g}",
                      "--exit-when-done", lifetime=seconds + 120) as sim:
            totals = run_sim_while(sim, watch, seconds)
        drain = wait_until_still(lambda: out_file.stat().st_size, still=0.5, limit=60)
        drops = watch.drops()
    finally:
        receiver.send_signal(signal.SIGTERM)
        output, _ = receiver.communicate(timeout=20)
    received = dict(line.split(": ", 1) for line in output.splitlines() if ": " in line)
    tally, missing = tally_datagram_file(out_file, checker)
    out_file.unlink()
    return {"totals": totals, "tally": tally, "drops": drops, "queue_peak": watch.queue_peak,
            "drain": drain, "received_datagrams": int(received["datagrams"]), "missing": missing,
            "threads": watch.thread_load, "cpu_wait": watch.cpu_wait}


# --- figures ----------------------------------------------------------------------------------------


def report(kind: str, rate: float, seconds: float, checker: EventChecker, result: dict) -> tuple[float, int]:
    """Prints the lines of one run; returns (the rate actually sent, events lost)."""
    label = f"{kind}_{rate:g}MBps"
    totals, tally = result["totals"], result["tally"]
    sent_rate = totals["events"] * checker.size / seconds / 1e6
    lost = tally.lost(totals["events"])
    print(f"{label}_sent: {sent_rate:.1f} MB/s")
    print(f"{label}_recorded: {tally.intact * checker.size / seconds / 1e6:.1f} MB/s")
    print(f"{label}_lost: {lost} events")
    print(f"{label}_damaged: {tally.damaged} events")
    print(f"{label}_socket_drops: {result['drops']} datagrams")
    print(f"{label}_socket_queue_peak: {result['queue_peak'] / 1e6:.1f} MB")
    print(f"{label}_drain_after_stream: {result['drain']:.2f} s")
    busiest = ", ".join(f"{load:.0f}" for load, _ in result["threads"][:4])
    print(f"{label}_busiest_threads_cpu: {busiest} %")
    # All threads together, while the stream ran (100 %: one core busy all the time).
    print(f"{label}_process_cpu: {sum(load for load, _ in result['threads']):.0f} %")
    # Time spent runnable without a processor: high values mean a busy machine, not slow code.
    print(f"{label}_run_queue_wait: {result['cpu_wait']:.2f} s")
    if kind.endswith("server"):
        print(f"{kind}_peak_rss_{rate:g}MBps: {result['peak_rss_kb'] * 1024 / 1e6:.1f} MB")
        if result["api_requests"] is not None:
            print(f"{label}_api_requests_meanwhile: {result['api_requests']} requests")
            print(f"{label}_api_failures: {result['api_failures']} requests")
    else:
        print(f"{label}_datagrams_missing: {result['missing']} datagrams")
    sys.stdout.flush()
    return sent_rate, lost


def lossless_rate(runs: list[tuple[float, float, int]]) -> float:
    """The highest rate up to which no run lost an event (a loss at a lower rate caps it even if
    a higher rate happened to pass), counting a run at the rate the simulator managed to send
    when that fell short of the offered one."""
    best = 0.0
    for offered, sent, lost in sorted(runs):
        if lost:
            break
        best = max(best, min(offered, sent))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", default="50,100,150,200", help="offered rates in MB/s, comma-separated")
    parser.add_argument("--seconds", type=float, default=30.0, help="streaming time per rate")
    parser.add_argument("--min-receiver", default=None, help="path of the udp_min_receiver binary")
    parser.add_argument("--only", choices=("server", "minimal"), default=None)
    parser.add_argument("--timeline", action="store_true", help="a line per second on standard error")
    parser.add_argument("--clients", type=int, default=0,
                        help="API clients (list, show-all, event, debug-info) busy while the server records")
    parser.add_argument("--baseline-python", default=None,
                        help="interpreter of an earlier build whose server records each rate too")
    parser.add_argument("--unsynced-baseline", action="store_true",
                        help="record each rate also with the chunk writer's syncs off")
    args = parser.parse_args()
    rates = [float(r) for r in args.rates.split(",")]

    checker = EventChecker()
    binary = min_receiver_path(args.min_receiver) if args.only != "server" else ""
    print(f"ingest_event_size: {checker.size} bytes")
    print(f"ingest_seconds_per_rate: {args.seconds:g} s")
    server_runs, minimal_runs, baseline_runs, unsynced_runs = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="tarn-ingest-") as tmp:
        for number, rate in enumerate(rates):
            if args.only != "minimal":
                result = run_server(rate, args.seconds, checker, Path(tmp) / f"server-{number}", args.timeline,
                                    args.clients)
                server_runs.append((rate, *report("server", rate, args.seconds, checker, result)))
                if args.baseline_python:
                    result = run_server(rate, args.seconds, checker, Path(tmp) / f"baseline-{number}",
                                        args.timeline, args.clients, args.baseline_python)
                    baseline_runs.append((rate, *report("baseline_server", rate, args.seconds, checker, result)))
                if args.unsynced_baseline:
                    result = run_server(rate, args.seconds, checker, Path(tmp) / f"unsynced-{number}",
                                        args.timeline, args.clients, unsynced=True)
                    unsynced_runs.append((rate, *report("unsynced_server", rate, args.seconds, checker, result)))
            if args.only != "server":
                workdir = Path(tmp) / f"minimal-{number}"
                workdir.mkdir()
                result = run_minimal(rate, args.seconds, checker, workdir, binary, args.timeline)
                minimal_runs.append((rate, *report("minimal", rate, args.seconds, checker, result)))

    if server_runs:
        print(f"server_lossless_rate: {lossless_rate(server_runs):.1f} MB/s")
    if baseline_runs:
        print(f"baseline_server_lossless_rate: {lossless_rate(baseline_runs):.1f} MB/s")
    if unsynced_runs:
        print(f"unsynced_server_lossless_rate: {lossless_rate(unsynced_runs):.1f} MB/s")
    if minimal_runs:
        print(f"minimal_lossless_rate: {lossless_rate(minimal_runs):.1f} MB/s")
    if server_runs and minimal_runs and lossless_rate(minimal_runs) > 0:
        print(f"lossless_rate_ratio: {lossless_rate(server_runs) / lossless_rate(minimal_runs):.2f} x")


if __name__ == "__main__":
    main()
