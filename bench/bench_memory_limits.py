"""Memory one kind of client can make the server hold.

(a) --clients (default 150) connections each send a --body-mb (default 60) MiB body to
    PUT /board/raw but its last byte, and hold it. Prints the server's peak RSS (VmHWM of
    `python -m tarnserve`) with the default body budget (256 MiB), how many bodies it held and
    how many it refused with 503, and the time until every client was held or answered. The
    baseline is the same run with --baseline-clients (default 12) clients and a budget larger
    than all of them, which is how every body was held before the budget: its peak grows by
    one body per client (150 clients took 9.2 GB that way). Goal: peak under 512 MB in (a).
(b) --readers (default 200) clients ask GET /acq/event for one event of --event-mb (default 30)
    MiB and read nothing of the answer for --hold-seconds (default 5). Prints the peak RSS.
    Baseline: an answer held whole per client grew it by one to two events per client
    (8,995 MB for 200 clients); streamed from the file it holds one 256 KiB piece per client.
    Goal: under 512 MB.

Usage: python bench/bench_memory_limits.py [--clients 150] [--body-mb 60] [--only bodies|events]
"""

from __future__ import annotations

import argparse
import socket
import sys
import tempfile
import time
from pathlib import Path

from benchlib import free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from held_bodies import HeldBody, hold_bodies  # noqa: E402
from server_process import ServerProcess  # noqa: E402

MIB = 1 << 20


def hold(port: int, clients: int, body_mb: float, limit: float) -> tuple[list[HeldBody], float]:
    start = time.monotonic()
    bodies = hold_bodies(port, clients, int(body_mb * MIB), limit)
    return bodies, time.monotonic() - start


def bench_bodies(args) -> None:
    runs = [("held_bodies", args.clients, []),
            ("held_bodies_baseline_unbudgeted", args.baseline_clients,
             ["--max-bodies-in-flight-mb", str(args.body_mb * (args.baseline_clients + 1))])]
    for name, clients, options in runs:
        with tempfile.TemporaryDirectory() as root:
            server = ServerProcess(free_port(), root, options=options)
            try:
                bodies, took = hold(server.port, clients, args.body_mb, limit=120)
                peak = server.peak()
                held = sum(1 for b in bodies if not b.answer and not b.closed)
                refused = sum(1 for b in bodies if b.answer.startswith(b"HTTP/1.1 503"))
                for b in bodies:
                    b.sock.close()
            finally:
                server.stop(graceful=False)
        print(f"{name}_clients: {clients} clients")
        print(f"{name}_peak_rss: {peak / MIB:.0f} MB")
        print(f"{name}_held: {held} bodies")
        print(f"{name}_refused_503: {refused} bodies")
        print(f"{name}_settle_time: {took:.1f} s")
        if name == "held_bodies_baseline_unbudgeted" and clients:
            print(f"{name}_peak_rss_per_client: {peak / clients / MIB:.0f} MB")


def bench_events(args) -> None:
    from acq_files import falkenv3_params, write_acquisition

    with tempfile.TemporaryDirectory() as root:
        write_acquisition(Path(root) / "big", falkenv3_params(), [[bytes(int(args.event_mb * MIB))]])
        server = ServerProcess(free_port(), root)
        try:
            before = server.peak()
            request = b"GET /acq/event?acquisition=big&index=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            readers = []
            for _ in range(args.readers):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                # A small receive buffer, never read: the answer stays with the server.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.sendall(request)
                readers.append(sock)
            time.sleep(args.hold_seconds)
            peak = server.peak()
            for sock in readers:
                sock.close()
        finally:
            server.stop(graceful=False)
    print(f"event_readers: {args.readers} clients")
    print(f"event_readers_event_size: {args.event_mb:.0f} MB")
    print(f"event_readers_peak_rss_before: {before / MIB:.0f} MB")
    print(f"event_readers_peak_rss: {peak / MIB:.0f} MB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=150)
    parser.add_argument("--baseline-clients", type=int, default=12)
    parser.add_argument("--body-mb", type=float, default=60.0)
    parser.add_argument("--readers", type=int, default=200)
    parser.add_argument("--event-mb", type=float, default=30.0)
    parser.add_argument("--hold-seconds", type=float, default=5.0)
    parser.add_argument("--only", choices=("bodies", "events"))
    args = parser.parse_args()
    if args.only in (None, "bodies"):
        bench_bodies(args)
    if args.only in (None, "events"):
        bench_events(args)


if __name__ == "__main__":
    main()
