"""Loading of misc data blobs (gzip-compressed pickles) without running foreign code.

Misc data reaches an acquisition from any HTTP client, and unpickling runs whatever callable
the pickle names. By default only plain data is rebuilt: builtin scalars and containers,
``collections.OrderedDict``, ``datetime`` values, and NumPy arrays, dtypes and scalars. Any
other global is refused with :class:`pickle.UnpicklingError` naming it. Files from a trusted
source can be loaded with the full unpickler through :func:`trust_pickles` or the environment
variable ``TARN_TRUST_PICKLES=1``.
"""

from __future__ import annotations

import io
import os

from ._tarnstore import _MAX_INFLATED_SIZE

# The most a misc data blob may inflate to (256 MiB, the native library's bound): far above
# any real calibration, while a few MB of gzip that claim gigabytes are refused.
MAX_INFLATED_SIZE: int = _MAX_INFLATED_SIZE
_PIECE = 1 << 20

_trusted = False

TRUST_ENV = "TARN_TRUST_PICKLES"

_BUILTINS = ("builtins", "__builtin__")

# (module, name) pairs the restricted unpickler hands out.
_ALLOWED = frozenset(
    [(module, name) for module in _BUILTINS for name in ("set", "frozenset", "bytearray", "complex", "bytes")]
    + [("collections", "OrderedDict")]
    + [("datetime", name) for name in ("datetime", "date", "time", "timedelta", "timezone")]
    + [("numpy", "ndarray"), ("numpy", "dtype")]
    + [
        (module, name)
        for module in ("numpy.core.multiarray", "numpy._core.multiarray")
        for name in ("_reconstruct", "scalar", "ndarray", "dtype")
    ]
    # NumPy's protocol 5 form of an array.
    + [(module, "_frombuffer") for module in ("numpy.core.numeric", "numpy._core.numeric")]
)


def trust_pickles(trusted: bool = True) -> None:
    """Load misc data with Python's full unpickler (``True``) or only as plain data (``False``).

    Only for files from a trusted source: unpickling can run arbitrary code.
    """
    global _trusted
    _trusted = bool(trusted)


def pickles_trusted() -> bool:
    return _trusted or os.environ.get(TRUST_ENV) == "1"


def _latin1_encode(text, encoding="utf-8"):
    # Protocols 0 to 2 store bytes as ``_codecs.encode(text, "latin1")``; no other codec is
    # needed for data, so no other is reachable.
    if encoding not in ("latin1", "latin-1") or not isinstance(text, str):
        import pickle

        raise pickle.UnpicklingError(f"global '_codecs.encode' is forbidden for encoding {encoding!r}")
    return text.encode("latin1")


_unpickler_class = None


def _plain_data_unpickler():
    global _unpickler_class
    if _unpickler_class is None:
        import pickle

        class PlainDataUnpickler(pickle.Unpickler):
            def find_class(self, module, name):
                if (module, name) in _ALLOWED:
                    return super().find_class(module, name)
                if (module, name) == ("_codecs", "encode"):
                    return _latin1_encode
                raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")

        _unpickler_class = PlainDataUnpickler
    return _unpickler_class


def restricted_loads(data: bytes):
    """``pickle.loads`` that rebuilds plain data only."""
    return _plain_data_unpickler()(io.BytesIO(data)).load()


class InflatedSizeError(ValueError):
    """Misc data that inflates to more than :data:`MAX_INFLATED_SIZE` bytes."""


def gunzip_bounded(blob: bytes, limit: int = MAX_INFLATED_SIZE) -> bytes:
    """``gzip.decompress`` that stops at ``limit`` inflated bytes instead of exhausting memory.

    Raises :class:`InflatedSizeError` beyond the limit; damaged streams raise what the gzip
    module raises for them.
    """
    import gzip

    pieces = []
    total = 0
    with gzip.GzipFile(fileobj=io.BytesIO(blob)) as stream:
        # Small pieces keep what is held at the refusal near the limit; reading one byte past
        # the limit tells a stream that ends at it from one that goes on.
        while piece := stream.read(min(_PIECE, limit + 1 - total)):
            total += len(piece)
            if total > limit:
                raise InflatedSizeError(
                    f"misc data inflates to more than the limit of {limit} bytes ({limit / 2**20:g} MiB)"
                )
            pieces.append(piece)
    return b"".join(pieces)


def load_misc_data(blob: bytes):
    """Decompress a misc data file's content and unpickle the object it holds."""
    import pickle

    raw = gunzip_bounded(blob)
    if pickles_trusted():
        return pickle.loads(raw)
    return restricted_loads(raw)
