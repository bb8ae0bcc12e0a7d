"""Add bindings for tarnserve"""

from collections.abc import Iterable

__version__: str
__all__: list[str]

class Server:
    """The backend server for one listening address and one output directory."""

    def __init__(
        self,
        /,
        addr: tuple[str, int],
        output: str,
        *,
        max_body_size: int = 67108864,
        max_connections: int = 1024,
        header_timeout: float = 20.0,
        body_timeout: float = 120.0,
        keep_alive_timeout: float = 60.0,
        log_max_age_days: float = 30.0,
        log_max_total_size: int = 1073741824,
        serial_ports: list[str] = ...,
        allowed_hosts: Iterable[str] = (),
        max_metadata_size: int = 1048576,
        max_bodies_in_flight: int = 268435456,
    ) -> None: ...
    def start(self) -> None:
        """Start the server

        Fails at once if the address cannot be bound; else blocks until the server answers
        or the 1 second bring-up limit passes.

        Raises:
            OSError: if the server fails to start: the address cannot be bound (message
                "error binding to HOST:PORT: REASON", `errno` set), or the log directory
                cannot be created.
            TimeoutError: if the server is unresponsive.
        """
    def stop(self) -> None:
        """Stop the server

        Stops this object's own server (its workers, then its listener), never anything else
        that answers on the address. Returns within a few seconds.
        """
    def is_running(self) -> bool:
        """Check if the server is running.

        True from a successful `start` until `stop`, or until the server ends by itself
        (after SIGINT). No network activity.
        """
    def wait(self, /, timeout: float | None = None) -> bool:
        """Wait until the server has ended.

        Blocks without the interpreter lock until the server ends by itself or `timeout`
        seconds pass (None: no limit). True when no server is running, False on timeout.
        Python signal handlers run meanwhile (Ctrl+C raises KeyboardInterrupt).
        """
    @property
    def address(self) -> tuple[str, int]:
        """Get the address of the server.

        The (host, port) given to the constructor until `start` binds it, then the address
        bound: with port 0, the port the system picked. Each `start` binds the given address
        afresh.
        """
    @property
    def output_directory(self) -> str:
        """Get the output directory of the server."""

def set_console_log_level(level: str | None) -> str | None:
    """Set the least severe level of the log records written to standard output

    Applies at once to the whole process and every Server in it. The default writes
    every record the logger keeps (DEBUG and more severe); None writes none. The log
    files are not affected.

    Args:
        level: 'trace', 'debug', 'info', 'warn' or 'error' (any letter case), or None.

    Returns:
        The previous level in lower case, or None when the console was silent.

    Raises:
        ValueError: if the level is not one of these.
    """
