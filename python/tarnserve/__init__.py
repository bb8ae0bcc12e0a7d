"""Add bindings for tarnserve"""

from ._tarnserve import Server, __version__

__all__ = ["__version__", "Server"]
