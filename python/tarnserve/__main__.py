"""Run a tarnserve server from the command line until Ctrl+C or SIGTERM."""

from __future__ import annotations

import argparse
import os
import signal
import sys

from . import Server, __version__


class _Terminated(KeyboardInterrupt):
    """SIGTERM, handled like Ctrl+C so that the server is stopped cleanly."""


def _split_listen(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    try:
        number = int(port, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port in {text!r}") from None
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range in {text!r}")
    return host, number


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tarnserve",
        description=(
            "Run the data-acquisition backend server. It listens for HTTP/JSON requests, "
            "drives one board link and writes acquisitions under the output directory. "
            "Stop it with Ctrl+C or SIGTERM."
        ),
        epilog=(
            "Examples: python -m tarnserve --listen 127.0.0.1:7878 --output ./acquisitions\n"
            "          python -m tarnserve --simulate   (no board needed)\n"
            "          python -m tarnserve --simulate --link serial   (the same over a serial port)"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--listen",
        metavar="HOST:PORT",
        type=_split_listen,
        default=None,
        help=(
            "address to listen on: a numeric IPv4 address, or an IPv6 address in brackets "
            "such as [::1]:7878; port 0 takes a free port, shown once started "
            "(default: 127.0.0.1:7878; with --simulate a free port)"
        ),
    )
    parser.add_argument(
        "--simulate",
        action="store_true",
        help=(
            "demonstration without a board: start a board simulator on loopback, record its "
            "events into a new acquisition for a few seconds, print where the data is and exit"
        ),
    )
    parser.add_argument("--seconds", type=float, default=3.0, help="recording time of --simulate (default: 3)")
    parser.add_argument("--rate", type=float, default=2.0, help="simulated data rate in MB/s (default: 2)")
    parser.add_argument(
        "--link",
        choices=("udp", "serial"),
        default="udp",
        help="how --simulate connects to the simulated board: loopback UDP or a pseudo-terminal "
        "serial port (default: udp)",
    )
    parser.add_argument(
        "--output",
        metavar="DIR",
        default="acquisitions",
        help="directory under which acquisitions are created (default: ./acquisitions)",
    )
    limits = parser.add_argument_group("limits")
    limits.add_argument(
        "--max-body-mb",
        type=float,
        default=64.0,
        metavar="MB",
        help="largest request body (JSON and misc data) in MiB; larger ones get 413 (default: 64)",
    )
    limits.add_argument(
        "--max-connections",
        type=int,
        default=1024,
        metavar="N",
        help="most HTTP connections open at once; further clients wait (default: 1024)",
    )
    limits.add_argument(
        "--log-max-age-days",
        type=float,
        default=30.0,
        metavar="DAYS",
        help="delete log files older than this; 0 keeps them (default: 30)",
    )
    limits.add_argument(
        "--log-max-total-mb",
        type=float,
        default=1024.0,
        metavar="MB",
        help="delete the oldest log files beyond this total in MiB; 0: no limit (default: 1024)",
    )
    parser.add_argument(
        "--serial-ports",
        metavar="GLOB",
        action="append",
        default=[],
        help="serial ports that may be opened besides /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, "
        "/dev/ttyAMA*, /dev/serial/by-id/* and /dev/serial/by-path/*, as a glob pattern "
        "(repeatable; e.g. '/dev/pts/*'); TARN_SERIAL_PORTS adds colon-separated ones too",
    )
    parser.add_argument(
        "--allow-host",
        action="append",
        default=[],
        metavar="NAME",
        help=(
            "a host name (NAME or NAME:PORT) that requests may name besides the server's own "
            "addresses and localhost, e.g. the machine's name when listening on 0.0.0.0; "
            "repeatable; TARN_ALLOWED_HOSTS adds a comma-separated list"
        ),
    )
    limits.add_argument(
        "--max-metadata-kb",
        type=float,
        default=1024.0,
        metavar="KB",
        help="longest metadata text of a new acquisition in KiB (default: 1024)",
    )
    limits.add_argument(
        "--max-bodies-in-flight-mb",
        type=float,
        default=256.0,
        metavar="MB",
        help="request bodies held at once over all connections in MiB; a body that finds no "
        "room within two seconds gets 503 (default: 256)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _settings(args) -> dict:
    """The Server keyword arguments that the command line sets."""
    return {
        "max_body_size": int(args.max_body_mb * 1024 * 1024),
        "max_connections": args.max_connections,
        "log_max_age_days": args.log_max_age_days,
        "log_max_total_size": int(args.log_max_total_mb * 1024 * 1024),
        "serial_ports": list(args.serial_ports),
        "allowed_hosts": _allowed_hosts(args),
        "max_metadata_size": int(args.max_metadata_kb * 1024),
        "max_bodies_in_flight": max(1, int(args.max_bodies_in_flight_mb * 1024 * 1024)),
    }


def _allowed_hosts(args) -> list[str]:
    """The names of --allow-host, then those of TARN_ALLOWED_HOSTS."""
    from_env = os.environ.get("TARN_ALLOWED_HOSTS", "")
    return args.allow_host + [name.strip() for name in from_env.split(",") if name.strip()]


def _raise_terminated(signum, frame):
    raise _Terminated()


def _simulate(args) -> int:
    import socket

    from . import _demo

    if args.listen is None:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            args.listen = ("127.0.0.1", probe.getsockname()[1])
    host, port = args.listen
    try:
        return _demo.run(Server, host, port, args.output, args.seconds, args.rate, args.link)
    except (_demo.DemoError, OSError, TimeoutError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as interrupt:
        # The demonstration has already stopped its simulator and its server on the way out.
        terminated = isinstance(interrupt, _Terminated)
        what = "terminated" if terminated else "interrupted"
        print(f"Demonstration {what}; the server and the simulator are stopped.", file=sys.stderr)
        return 128 + (signal.SIGTERM if terminated else signal.SIGINT)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # Acquisitions are created beneath the output directory, so it has to exist.
    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as error:
        print(f"error: cannot create the output directory {args.output}: {error}", file=sys.stderr)
        return 2
    # Only SIGTERM gets a Python handler here: replacing the SIGINT handler after the
    # server started would unhook the server's own interrupt listener.
    signal.signal(signal.SIGTERM, _raise_terminated)
    if args.simulate:
        return _simulate(args)
    host, port = args.listen or ("127.0.0.1", 7878)
    try:
        server = Server((host, port), args.output, **_settings(args))
    except (TypeError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    try:
        try:
            server.start()
        except (OSError, TimeoutError) as error:
            if error.errno is not None:  # a failed bind: its message names the address
                print(f"error: {error}", file=sys.stderr)
            else:
                print(f"error: could not start the server on {host}:{port}: {error}", file=sys.stderr)
            return 1
        # The bound address: with port 0 the system picked the port.
        bound_host, bound_port = server.address
        where = f"[{bound_host}]" if ":" in bound_host else bound_host
        print(f"Status page: http://{where}:{bound_port}/", flush=True)
        print(f"API page:    http://{where}:{bound_port}/api", flush=True)
        print("Press Ctrl+C to stop.", flush=True)
        # Returns when the service ends by itself: after SIGINT, also when this process was
        # started with SIGINT ignored (a background job), where no KeyboardInterrupt comes.
        server.wait()
        print("The server has stopped.", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
