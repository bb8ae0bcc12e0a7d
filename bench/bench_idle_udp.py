"""CPU use with a UDP link to tarn-boardsim and no traffic, in percent of one core, over
--seconds (default 10): of the server process (goal: below 1 %) and of the simulator itself,
which must sleep in the kernel when it has nothing to send. For scale, the simulator's CPU
while streaming paced events at 10 MB/s to a socket that drops them.

Baseline from the same run: this process sleeping before any server exists.
Prints `name: value unit` lines. Usage: python bench/bench_idle_udp.py [--seconds S]
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import tempfile
import time
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from boardsim import BoardSim, attach_server  # noqa: E402

from benchlib import own_cpu, percent_over, quiet_stdout  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")



def process_cpu(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime




def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    import tarnserve

    (baseline,) = percent_over(args.seconds, own_cpu)
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = f"http://127.0.0.1:{port}"
        with BoardSim() as sim, quiet_stdout():
            server = tarnserve.Server(("127.0.0.1", port), os.path.join(tmp, "acq"))
            server.start()
            try:
                attach_server(url, sim)
                time.sleep(0.5)  # let start-up work settle before measuring
                server_idle, sim_idle = percent_over(args.seconds, own_cpu, lambda: process_cpu(sim.process.pid))
            finally:
                server.stop()
                del server
        # Nobody listens on port 1: the kernel drops the datagrams, so only sending is measured.
        with BoardSim("--start", "--rate", "10", "--receiver", "127.0.0.1:1") as streaming:
            (sim_streaming,) = percent_over(min(args.seconds, 3.0), lambda: process_cpu(streaming.process.pid))
            totals = streaming.stop()

    print(f"idle_udp_server_cpu: {server_idle:.3f} %")
    print(f"idle_boardsim_cpu: {sim_idle:.3f} %")
    print(f"boardsim_streaming_10mbs_cpu: {sim_streaming:.3f} %")
    print(f"boardsim_streaming_10mbs_datagrams: {totals['datagrams']} datagrams")
    print(f"baseline_idle_python_cpu: {baseline:.3f} %")


if __name__ == "__main__":
    main()
