"""Add bindings for tarnserve"""

from ._tarnserve import Server, __version__, set_console_log_level

__all__ = ["__version__", "Server", "set_console_log_level"]
