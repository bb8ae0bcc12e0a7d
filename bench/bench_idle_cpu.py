"""CPU used by a started but idle server, in percent of one core (goal: below 0.5 %).

Measures the process's own CPU time (all threads) over an idle period with a running
server; the baseline is the same process sleeping as long before any server exists.
Prints `name: value unit` lines. Usage: python bench/bench_idle_cpu.py [--seconds S]
"""

from __future__ import annotations

import argparse
import os
import socket
import tempfile
import time

from benchlib import own_cpu, percent_over, quiet_stdout





def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    import tarnserve

    baseline = percent_over(args.seconds, own_cpu)[0]
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("XDG_DATA_HOME", os.path.join(tmp, "data"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = tarnserve.Server(("127.0.0.1", port), os.path.join(tmp, "acq"))
        with quiet_stdout():
            server.start()
            try:
                time.sleep(0.5)  # let start-up work settle before measuring
                served = percent_over(args.seconds, own_cpu)[0]
            finally:
                server.stop()
                del server  # drops the runtime: no log line arrives after this

    print(f"idle_server_cpu: {served:.3f} %")
    print(f"baseline_idle_python_cpu: {baseline:.3f} %")


if __name__ == "__main__":
    main()
