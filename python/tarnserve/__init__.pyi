# Types of tarnserve for type checkers, signatures only: the documentation is the module's own
# docstrings (help(tarnserve)), written once beside the code.

from collections.abc import Iterable

__version__: str
__all__: list[str]

class Server:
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
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def is_running(self) -> bool: ...
    def wait(self, /, timeout: float | None = None) -> bool: ...
    @property
    def address(self) -> tuple[str, int]: ...
    @property
    def output_directory(self) -> str: ...

def set_console_log_level(level: str | None) -> str | None: ...
