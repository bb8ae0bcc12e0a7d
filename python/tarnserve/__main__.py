"""Run a tarnserve server from the command line until Ctrl+C or SIGTERM."""

from __future__ import annotations

import argparse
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
        epilog="Example: python -m tarnserve --listen 127.0.0.1:7878 --output ./acquisitions",
    )
    parser.add_argument(
        "--listen",
        metavar="HOST:PORT",
        type=_split_listen,
        default=_split_listen("127.0.0.1:7878"),
        help=(
            "address to listen on: a numeric IPv4 address, or an IPv6 address in brackets "
            "such as [::1]:7878 (default: 127.0.0.1:7878)"
        ),
    )
    parser.add_argument(
        "--output",
        metavar="DIR",
        default="acquisitions",
        help="directory under which acquisitions are created (default: ./acquisitions)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _raise_terminated(signum, frame):
    raise _Terminated()


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    host, port = args.listen
    try:
        server = Server((host, port), args.output)
    except (TypeError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    # Only SIGTERM gets a Python handler here: replacing the SIGINT handler after the
    # server started would unhook the server's own interrupt listener.
    signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        try:
            server.start()
        except (OSError, TimeoutError) as error:
            print(f"error: could not start the server on {host}:{port}: {error}", file=sys.stderr)
            return 1
        print(f"Status page: http://{host}:{port}/", flush=True)
        print(f"API page:    http://{host}:{port}/api", flush=True)
        print("Press Ctrl+C to stop.", flush=True)
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
