"""Resident memory of a server through bursts of many concurrent connections (goal: back
under 100 MB once the load ends).

Starts a server in a child process (so that the load generator's own memory stays out of
the figures) and runs bursts of concurrent connections against it; each connection sends
GET /acq/list on a keep-alive connection, reads the answer
and hangs up. Prints the child's resident memory before
the load (the baseline), after each burst and once the server has been idle for a while,
as `name: value unit` lines, plus how many requests were answered.
Usage: python bench/bench_connection_bursts.py [--bursts N] [--connections C] [--idle S]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, wait_until_listening

SERVER = """
import sys, tarnserve
server = tarnserve.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2], max_connections=int(sys.argv[3]))
server.start()
sys.stdin.read()  # until the benchmark closes our standard input
server.stop()
"""

REQUEST = b"GET /acq/list HTTP/1.1\r\nHost: localhost\r\n\r\n"


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


async def one_exchange(port: int, timeout: float) -> bool:
    async def exchange() -> bool:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(REQUEST)
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
            return head.startswith(b"HTTP/1.1 200")
        finally:
            writer.close()

    try:
        return await asyncio.wait_for(exchange(), timeout)
    except (TimeoutError, OSError, ValueError, asyncio.IncompleteReadError):
        return False


async def burst(port: int, connections: int, timeout: float) -> int:
    results = await asyncio.gather(*(one_exchange(port, timeout) for _ in range(connections)))
    return sum(results)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", type=int, default=25)
    parser.add_argument("--connections", type=int, default=2000, help="concurrent connections per burst")
    parser.add_argument("--max-connections", type=int, default=1024, help="the server's connection cap")
    parser.add_argument("--pause", type=float, default=0.5, help="seconds between bursts")
    parser.add_argument("--idle", type=float, default=15.0, help="seconds of idleness before the last figure")
    parser.add_argument("--timeout", type=float, default=60.0, help="limit of one exchange in seconds")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, args.connections + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    with tempfile.TemporaryDirectory() as tmp:
        output = os.path.join(tmp, "acq")
        os.makedirs(output)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"))
        port = free_port()
        child = subprocess.Popen(
            [sys.executable, "-c", SERVER, str(port), output, str(args.max_connections)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
        try:
            wait_until_listening(port)
            time.sleep(1.0)  # let start-up work settle
            print(f"rss_baseline_before_load: {rss_mb(child.pid):.1f} MB")
            answered = 0
            started = time.monotonic()
            for n in range(1, args.bursts + 1):
                answered += asyncio.run(burst(port, args.connections, args.timeout))
                print(f"rss_after_burst_{n}: {rss_mb(child.pid):.1f} MB", flush=True)
                time.sleep(args.pause)
            elapsed = time.monotonic() - started
            time.sleep(args.idle)
            print(f"rss_idle_after_load: {rss_mb(child.pid):.1f} MB")
            print(f"answered_requests: {answered} of {args.bursts * args.connections}")
            print(f"load_time: {elapsed:.1f} s")
        finally:
            child.stdin.close()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


if __name__ == "__main__":
    main()
