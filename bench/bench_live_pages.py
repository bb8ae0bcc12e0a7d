"""What open status pages cost a recording: tarn-boardsim streams 4 KB falkenv3 events at
--rate MB/s (100) for --seconds into a server process, once with no page and once with
--pages (5) headless Chromium processes showing the status page (recording and waveform
panels polling once a second, in real time), alternating --repeats times.

Every recorded event is checked byte for byte against the simulator's (bench_ingest's
checker): events sent minus events recorded intact are lost. The server's processor time is
read from /proc over the streaming time; the pages' cost is the mean with pages minus the mean
without, in percent of one core. A recording at 100 MB/s costs the server two cores or so and
varies from run to run by far more than the pages cost, so the runs with pages also stop and
resume the browsers (SIGSTOP, SIGCONT) every --phase-seconds: the mean of the phases with the
pages running minus that of the phases with them stopped is the same cost within one
recording. It is measured on the idle server too (no board, --idle-seconds), where nothing else
moves. Goal: no event lost, the pages' extra processor time under 2 % of one core.

Usage: python bench/bench_live_pages.py [--rate 100] [--seconds 40] [--pages 5] [--repeats 2]
       [--phase-seconds 4] [--idle-seconds 10]
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_ingest import (  # noqa: E402
    BoardSim, EventChecker, ServerProcess, Tally, Watch, index_bytes, record_from, run_sim_while,
    wait_until_still)

TICKS = os.sysconf("SC_CLK_TCK")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def process_cpu(pid: int) -> float:
    """Processor seconds of the process, all its threads."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_percent_over(pid: int, seconds: float) -> float:
    before, started = process_cpu(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (process_cpu(pid) - before) / (time.monotonic() - started)


class Pages:
    """`count` headless Chromium processes, each with its own profile, on `url`. Their traffic to
    any other host goes to a port that refuses connections."""

    def __init__(self, url: str, count: int, workdir: Path):
        assert CHROMIUM is not None, "chromium is not installed"
        self.dead = socket.socket()
        self.dead.bind(("127.0.0.1", 0))  # bound, never listening
        proxy = f"127.0.0.1:{self.dead.getsockname()[1]}"
        self.processes = []
        for i in range(count):
            self.processes.append(subprocess.Popen(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
                 "--window-size=1400,1000", f"--proxy-server={proxy}",
                 f"--user-data-dir={workdir / f'profile-{i}'}", url],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))

    def _tree(self) -> list[int]:
        """Every process of the browsers, children included."""
        children: dict[int, list[int]] = {}
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                children.setdefault(ppid, []).append(int(entry.name))
        found, todo = [], [p.pid for p in self.processes]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def pause(self, paused: bool) -> None:
        """Stops (or resumes) every browser process: a stopped page sends no request."""
        for pid in self._tree():
            try:
                os.kill(pid, signal.SIGSTOP if paused else signal.SIGCONT)
            except ProcessLookupError:
                pass

    def close(self) -> None:
        self.pause(False)
        for p in self.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.dead.close()


def run(pages: int, args, checker: EventChecker, workdir: Path) -> dict:
    import tarnstore

    server = ServerProcess(workdir)
    opened = None
    try:
        if pages:
            opened = Pages(server.url + "/", pages, workdir)
            time.sleep(4)  # loaded, and past their first requests
        idle_cpu = cpu_percent_over(server.pid, args.idle_seconds)
        idle_stopped_cpu = None
        if opened:  # shows that stopped pages ask nothing
            opened.pause(True)
            idle_stopped_cpu = cpu_percent_over(server.pid, args.idle_seconds)
            opened.pause(False)
        with BoardSim("--rate", f"{args.rate:g}", "--duration", f"{args.seconds:g}", "--exit-when-done",
                      lifetime=args.seconds + 120) as sim:
            acq_dir = record_from(server, sim)
            watch = Watch(server.pid)
            cpu0, t0 = process_cpu(server.pid), time.monotonic()
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})  # the run register
            phases = []  # (pages running, server cpu %) in order
            if opened:
                # The same recording with the pages running and stopped in turn: the difference
                # of neighbouring phases is the pages' cost, free of the drift between runs.
                running = True
                while sim.process.poll() is None:
                    opened.pause(not running)
                    before, started = process_cpu(server.pid), time.monotonic()
                    end = started + args.phase_seconds
                    while time.monotonic() < end and sim.process.poll() is None:
                        watch.sample()
                        time.sleep(0.1)
                    if sim.process.poll() is None:  # only whole phases count
                        phases.append((running, 100.0 * (process_cpu(server.pid) - before)
                                       / (time.monotonic() - started)))
                    running = not running
                opened.pause(False)
            totals = run_sim_while(sim, watch, args.seconds)
            recording_cpu = 100.0 * (process_cpu(server.pid) - cpu0) / (time.monotonic() - t0)
        alive = sum(p.poll() is None for p in opened.processes) if opened else 0
        wait_until_still(lambda: index_bytes(acq_dir), still=1.0, limit=120)
        drops = watch.drops()
        server.call("PUT", "/acq/output")
        wait_until_still(lambda: sum(p.stat().st_size for p in acq_dir.glob("*.bin")), still=0.3, limit=10)
    finally:
        if opened:
            opened.close()
        server.stop()
    tally = Tally()
    with tarnstore.Acquisition(str(acq_dir)) as acq:
        for index in range(len(acq)):
            tally.add(checker, acq.raw_event(index)["rawdata"])
    shutil.rmtree(acq_dir)
    return {"sent": totals["events"], "intact": tally.intact, "damaged": tally.damaged,
            "lost": tally.lost(totals["events"]), "drops": drops, "recording_cpu": recording_cpu,
            "idle_cpu": idle_cpu, "idle_stopped_cpu": idle_stopped_cpu, "pages_alive": alive, "phases": phases}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=100.0, help="offered rate in MB/s")
    parser.add_argument("--seconds", type=float, default=40.0, help="streaming time per run")
    parser.add_argument("--idle-seconds", type=float, default=10.0, help="idle measurement per run")
    parser.add_argument("--pages", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=2, help="runs with and without pages each")
    parser.add_argument("--phase-seconds", type=float, default=4.0,
                        help="length of each phase with the pages running or stopped")
    args = parser.parse_args()
    if CHROMIUM is None:
        sys.exit("chromium is not installed")

    checker = EventChecker()
    results = {0: [], args.pages: []}
    with tempfile.TemporaryDirectory(prefix="tarn-live-pages-") as tmp:
        for repeat in range(args.repeats):
            for pages in (0, args.pages):
                results[pages].append(run(pages, args, checker, Path(tmp) / f"run-{repeat}-{pages}"))

    for pages, runs in results.items():
        label = f"live_pages_{pages}"
        print(f"{label}_events_sent: {sum(r['sent'] for r in runs)} events")
        print(f"{label}_events_lost: {sum(r['lost'] for r in runs)} events")
        print(f"{label}_events_damaged: {sum(r['damaged'] for r in runs)} events")
        print(f"{label}_socket_drops: {sum(r['drops'] for r in runs)} datagrams")
        print(f"{label}_recorded: {statistics.mean(r['intact'] for r in runs) * checker.size / args.seconds / 1e6:.1f} MB/s")
        each = ", ".join(f"{r['recording_cpu']:.2f}" for r in runs)
        print(f"{label}_server_cpu_recording: {statistics.mean(r['recording_cpu'] for r in runs):.2f} % (runs: {each})")
        print(f"{label}_server_cpu_idle: {statistics.mean(r['idle_cpu'] for r in runs):.2f} %")
        if pages:
            print(f"{label}_server_cpu_idle_pages_stopped: {statistics.mean(r['idle_stopped_cpu'] for r in runs):.2f} %")
            print(f"{label}_pages_alive_at_end: {min(r['pages_alive'] for r in runs)} of {pages}")
    without, with_pages = results[0], results[args.pages]
    extra = (statistics.mean(r["recording_cpu"] for r in with_pages)
             - statistics.mean(r["recording_cpu"] for r in without))
    extra_idle = (statistics.mean(r["idle_cpu"] for r in with_pages)
                  - statistics.mean(r["idle_cpu"] for r in without))
    on = [c for r in with_pages for running, c in r["phases"] if running]
    off = [c for r in with_pages for running, c in r["phases"] if not running]
    # Each running phase against the stopped phases beside it: a drift of the machine's load
    # over the recording cancels out, and the median ignores a phase that a neighbour's burst hit.
    paired = []
    for r in with_pages:
        for i, (running, cpu) in enumerate(r["phases"]):
            beside = [c for j, (run, c) in enumerate(r["phases"]) if abs(j - i) == 1 and not run]
            if running and beside:
                paired.append(cpu - statistics.mean(beside))
    print(f"live_pages_phases: {len(on)} running, {len(off)} stopped, {args.phase_seconds:g} s each")
    print(f"live_pages_server_cpu_pages_running: {statistics.mean(on):.2f} % (median {statistics.median(on):.2f})")
    print(f"live_pages_server_cpu_pages_stopped: {statistics.mean(off):.2f} % (median {statistics.median(off):.2f})")
    print(f"live_pages_extra_server_cpu_recording_phases: {statistics.median(paired):.2f} % of one core "
          f"(median of {len(paired)} neighbouring pairs; goal < 2, baseline: the same recording with the pages stopped)")
    print(f"live_pages_machine_load: {os.getloadavg()[0]:.1f} (1-minute load average at the end, of {os.cpu_count()} processors)")
    print(f"live_pages_extra_server_cpu_recording: {extra:.2f} % of one core (goal < 2, baseline: 0 pages; "
          f"runs differ by more than this)")
    print(f"live_pages_extra_server_cpu_idle: {extra_idle:.2f} % of one core (goal < 2, baseline: 0 pages)")


if __name__ == "__main__":
    main()
