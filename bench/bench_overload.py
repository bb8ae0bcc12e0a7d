"""Overload: what the server does with more board data than it can keep, or data it cannot cut.

(a) tarn-boardsim offers --rate MB/s (default 400) of 4 KB falkenv3 events for --seconds into a
    recording server. Prints the server's peak RSS and where every offered event went: recorded
    (counted on disk, intact or damaged), dropped whole by the server (its counters), or lost
    with datagrams the kernel dropped at the socket (/proc/net/udp) or the reader could not
    queue. `overload_unaccounted` compares the disk with the server's own counters and must be
    0: a nonzero value is a silent loss inside the server.
(b) The simulator offers --unformatted-rate MB/s (default 100) for --seconds to a server that is
    connected but has no data format set. Prints the RSS at the start, its peak and at the end
    (flat once the queue is full), and the board bytes the server counted as discarded against
    the bytes offered.

The counters come from GET /server/debug-info, key "recording". Goals: peak RSS under 200 MB in
(a), RSS flat in (b), and every loss counted.

Usage: python bench/bench_overload.py [--rate 400] [--unformatted-rate 100] [--seconds 10]
       [--only overload|unformatted]
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

from bench_ingest import (EventChecker, ServerProcess, Tally, Watch, index_bytes, record_from, run_sim_while,
                          status_kb, wait_until_still)

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
from boardsim import HEADER_SIZE, BoardSim  # noqa: E402


def counters(server: ServerProcess) -> dict:
    """The data path's counters; the debug figures are measured at most once a second, so the
    figures are read after waiting that long."""
    time.sleep(1.1)
    info = server.call("GET", "/server/debug-info").json()
    if "recording" not in info:
        raise RuntimeError("GET /server/debug-info has no \"recording\" figures on this build")
    return info["recording"]


def payload_bytes(totals: dict[str, int]) -> int:
    """Board data the simulator sent, without the datagram headers."""
    sent = totals["datagrams"] - totals.get("send_errors", 0)
    return totals["bytes"] - HEADER_SIZE * sent


def run_overload(rate: float, seconds: float, workdir: Path) -> None:
    import tarnstore

    checker = EventChecker()
    server = ServerProcess(workdir)
    try:
        with BoardSim("--rate", f"{rate:g}", "--duration", f"{seconds:g}", "--exit-when-done",
                      lifetime=seconds + 120) as sim:
            acq_dir = record_from(server, sim)
            watch = Watch(server.pid)
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})
            totals = run_sim_while(sim, watch, seconds)
        wait_until_still(lambda: index_bytes(acq_dir), still=1.0, limit=120)
        socket_drops = watch.drops()
        server.call("PUT", "/acq/output")  # the writer finalizes its chunk
        figures = counters(server)
        peak_kb = status_kb(server.pid, "VmHWM")
    finally:
        server.stop()

    tally = Tally()
    acq = tarnstore.Acquisition(str(acq_dir))
    recorded = len(acq)
    for index in range(recorded):
        tally.add(checker, acq.raw_event(index)["rawdata"])
    shutil.rmtree(acq_dir)

    offered = totals["events"]
    dropped_by_server = figures["events_dropped"] + figures["writer_events_dropped"]
    # A lost datagram that carried an event's stop word merges that event into the next one,
    # so the server cuts one package fewer; a lost datagram inside an event damages it.
    lost_with_datagrams = offered - figures["events_cut"]
    unaccounted = offered - recorded - dropped_by_server - lost_with_datagrams
    label = f"overload_{rate:g}MBps"
    print(f"{label}_sent: {offered * checker.size / seconds / 1e6:.1f} MB/s")
    print(f"{label}_peak_rss: {peak_kb * 1024 / 1e6:.1f} MB")
    print(f"{label}_events_offered: {offered} events")
    print(f"{label}_events_recorded: {recorded} events")
    print(f"{label}_events_recorded_intact: {tally.intact} events")
    print(f"{label}_events_recorded_damaged: {tally.damaged} events")
    print(f"{label}_events_dropped_by_server: {dropped_by_server} events")
    print(f"{label}_events_lost_with_datagrams: {lost_with_datagrams} events")
    print(f"{label}_socket_drops: {socket_drops} datagrams")
    print(f"{label}_reader_chunks_dropped: {figures['board_chunks_dropped']} datagrams")
    print(f"{label}_unaccounted: {unaccounted} events")
    # Each lost datagram can end at most one package early and damage at most two events.
    datagram_losses = socket_drops + figures["board_chunks_dropped"]
    print(f"{label}_losses_within_datagram_drops: {'yes' if 0 <= lost_with_datagrams <= datagram_losses else 'no'}")
    sys.stdout.flush()


def run_unformatted(rate: float, seconds: float, workdir: Path) -> None:
    server = ServerProcess(workdir)
    try:
        start_kb = status_kb(server.pid, "VmRSS")
        with BoardSim("--rate", f"{rate:g}", "--duration", f"{seconds:g}", "--exit-when-done",
                      lifetime=seconds + 120) as sim:
            server.call("PUT", "/connection/udp", params={"board": sim.address, "receiver": "127.0.0.1:0"})
            watch = Watch(server.pid)
            server.call("PUT", "/board/raw", json={"packages": ["ae000001"]})
            totals = run_sim_while(sim, watch, seconds)
        socket_drops = watch.drops()
        end_kb = status_kb(server.pid, "VmRSS")
        figures = counters(server)
    finally:
        server.stop()
    offered = payload_bytes(totals)
    label = f"unformatted_{rate:g}MBps"
    print(f"{label}_rss_start: {start_kb * 1024 / 1e6:.1f} MB")
    print(f"{label}_rss_peak: {watch.rss_peak_kb * 1024 / 1e6:.1f} MB")
    print(f"{label}_rss_end: {end_kb * 1024 / 1e6:.1f} MB")
    print(f"{label}_bytes_offered: {offered} bytes")
    print(f"{label}_bytes_counted_discarded: {figures['unformatted_bytes_dropped']} bytes")
    print(f"{label}_bytes_queued_for_first_packager: {figures['board_bytes']} bytes")
    print(f"{label}_socket_drops: {socket_drops} datagrams")
    # Offered = queued + counted as discarded + what the kernel dropped (not counted in bytes).
    missing = offered - figures["board_bytes"] - figures["unformatted_bytes_dropped"]
    print(f"{label}_bytes_not_counted: {missing} bytes")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=400.0, help="offered MB/s into a recording server")
    parser.add_argument("--unformatted-rate", type=float, default=100.0,
                        help="offered MB/s into a server without a data format")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--only", choices=("overload", "unformatted"), default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarn-overload-") as tmp:
        if args.only != "unformatted":
            run_overload(args.rate, args.seconds, Path(tmp) / "overload")
        if args.only != "overload":
            run_unformatted(args.unformatted_rate, args.seconds, Path(tmp) / "unformatted")


if __name__ == "__main__":
    main()
