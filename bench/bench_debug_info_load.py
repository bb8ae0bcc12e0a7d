"""Latency of GET /acq/list while many clients poll GET /server/debug-info.

Goal: p99 below 100 ms with 200 pollers. Baseline: the same /acq/list requests on an idle
server, measured in the same run. The server runs as `python -m tarnserve` in a process of
its own; the clients are asyncio connections with keep-alive in this process.

Prints `name: value unit` lines.
Usage: python bench/bench_debug_info_load.py [--pollers 200] [--requests 300] [--acquisitions 50]
       [--seconds 30]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, wait_until_listening


async def request(reader, writer, path: str) -> int:
    writer.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    await reader.readexactly(length)
    return status


async def poller(port: int, stop: asyncio.Event, counts: list[int]) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        while not stop.is_set():
            await request(reader, writer, "/server/debug-info")
            counts[0] += 1
            await asyncio.sleep(0.05)
    finally:
        writer.close()


async def list_latencies(port: int, n: int, budget: float) -> list[float]:
    """Up to `n` sequential requests, stopping early once `budget` seconds have passed."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    samples = []
    deadline = time.monotonic() + budget
    try:
        for _ in range(n):
            if time.monotonic() > deadline:
                break
            began = time.perf_counter()
            status = await request(reader, writer, "/acq/list")
            samples.append(time.perf_counter() - began)
            assert status == 200, status
            await asyncio.sleep(0.01)
    finally:
        writer.close()
    return samples


def percentile(samples: list[float], q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


async def measure(port: int, pollers: int, n: int, budget: float) -> tuple[list[float], list[float], int]:
    idle = await list_latencies(port, n, budget)
    stop = asyncio.Event()
    counts = [0]
    tasks = [asyncio.create_task(poller(port, stop, counts)) for _ in range(pollers)]
    await asyncio.sleep(1.0)  # let the pollers get going
    loaded = await list_latencies(port, n, budget)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return idle, loaded, counts[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pollers", type=int, default=200)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--acquisitions", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30.0,
                        help="time budget of each phase; a slow server gives fewer samples")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        for i in range(args.acquisitions):
            acq = os.path.join(root, f"run{i}")
            os.mkdir(acq)
            with open(os.path.join(acq, "metadata.yml"), "w") as f:
                f.write("params:\n  model: falkenv3\n  channels: 4\n  windows: 8\n  samples: 64\n")
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, ".data"))
        server = subprocess.Popen(
            [sys.executable, "-m", "tarnserve", "--listen", f"127.0.0.1:{port}", "--output", root],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            wait_until_listening(port)
            began = time.monotonic()
            idle, loaded, polls = asyncio.run(measure(port, args.pollers, args.requests, args.seconds))
            elapsed = time.monotonic() - began
        finally:
            server.terminate()
            server.wait(timeout=30)
    ms = 1000.0
    print(f"acq_list_idle_p50: {statistics.median(idle) * ms:.2f} ms")
    print(f"acq_list_idle_p99: {percentile(idle, 0.99) * ms:.2f} ms")
    print(f"acq_list_under_{args.pollers}_pollers_p50: {statistics.median(loaded) * ms:.2f} ms")
    print(f"acq_list_under_{args.pollers}_pollers_p99: {percentile(loaded, 0.99) * ms:.2f} ms")
    print(f"acq_list_samples: {len(idle)} idle, {len(loaded)} loaded")
    print(f"debug_info_answers: {polls / elapsed:.0f} per s")


if __name__ == "__main__":
    main()
