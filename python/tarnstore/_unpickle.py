"""Loading of misc data blobs (gzip-compressed pickles) without running foreign code.

Misc data reaches an acquisition from any HTTP client, and unpickling runs whatever callable
the pickle names. By default only plain data is rebuilt: builtin scalars and containers,
``collections.OrderedDict``, ``datetime`` values, and NumPy arrays, dtypes and scalars of plain
numeric and bool types whose data fits their shape (object, void and structured dtypes, which
NumPy turns into pointers, are refused before any array is built). Any other global is refused
with :class:`pickle.UnpicklingError` naming it. Files from a trusted source can be loaded with
the full unpickler through :func:`trust_pickles` or the environment variable
``TARN_TRUST_PICKLES=1``.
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

# Every global a misc data pickle may name: (module, name, shared). `shared` marks the names
# that the native reader of calibration files (src/acq/pickle_reader.cpp) accepts as well; a
# C++ test holds that reader's own table to exactly these rows. The rest are for misc data
# only: the native reader's documents have no sets, complex numbers, ordered dicts or
# datetime values (and no calibration file carries one), and it keeps to the names NumPy
# writes for ndarray and dtype, not their multiarray aliases.
_GLOBALS = (
    ("builtins", "bytes", True),
    ("__builtin__", "bytes", True),
    ("builtins", "bytearray", True),
    ("__builtin__", "bytearray", True),
    ("builtins", "set", False),
    ("__builtin__", "set", False),
    ("builtins", "frozenset", False),
    ("__builtin__", "frozenset", False),
    ("builtins", "complex", False),
    ("__builtin__", "complex", False),
    ("_codecs", "encode", True),
    ("collections", "OrderedDict", False),
    ("datetime", "datetime", False),
    ("datetime", "date", False),
    ("datetime", "time", False),
    ("datetime", "timedelta", False),
    ("datetime", "timezone", False),
    ("numpy", "ndarray", True),
    ("numpy", "dtype", True),
    ("numpy.core.multiarray", "_reconstruct", True),
    ("numpy._core.multiarray", "_reconstruct", True),
    ("numpy.core.multiarray", "scalar", True),
    ("numpy._core.multiarray", "scalar", True),
    ("numpy.core.multiarray", "ndarray", False),
    ("numpy._core.multiarray", "ndarray", False),
    ("numpy.core.multiarray", "dtype", False),
    ("numpy._core.multiarray", "dtype", False),
    # NumPy's protocol 5 form of an array.
    ("numpy.core.numeric", "_frombuffer", True),
    ("numpy._core.numeric", "_frombuffer", True),
)

# (module, name) pairs the restricted unpickler hands out.
_ALLOWED = frozenset((module, name) for module, name, _ in _GLOBALS)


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


# NumPy builds arrays from the pickle's bytes without checking them against the dtype; an
# object dtype turns those bytes into pointers, and an object array whose state is shorter than
# its shape crashes the interpreter. Only plain numeric and bool dtypes are ever built, and
# every array's data must be exactly as long as its shape and dtype say.
_PLAIN_KINDS = frozenset("biufc")


def _refuse(why: str):
    import pickle

    raise pickle.UnpicklingError(f"misc data refused: {why}")


def _check_dtype(dtype):
    import numpy as np

    if not isinstance(dtype, np.dtype):
        _refuse(f"{type(dtype).__name__} given where a NumPy dtype is needed")
    if dtype.kind not in _PLAIN_KINDS or dtype.hasobject or dtype.fields is not None or dtype.subdtype is not None:
        _refuse(f"NumPy dtype {dtype.str!r} is not a plain numeric or bool type")
    return dtype


def _check_shape(shape) -> int:
    if not isinstance(shape, tuple) or not all(type(n) is int and n >= 0 for n in shape):
        _refuse("an array shape is not a tuple of non-negative integers")
    count = 1
    span = 1
    for n in shape:
        count *= n
        span *= max(n, 1)
    # An empty array may claim any extent, which `tolist` and friends would then walk.
    if span > MAX_INFLATED_SIZE:
        _refuse(f"an array shape {shape} claims more elements than misc data can hold")
    return count


def _check_data(data, count: int, dtype):
    if not isinstance(data, (bytes, bytearray)):
        _refuse(f"array data is {type(data).__name__}, not bytes")
    if len(data) != count * dtype.itemsize:
        _refuse(f"array data holds {len(data)} bytes where its shape and dtype need {count * dtype.itemsize}")


def _plain_dtype(*args):
    import numpy as np

    if not args or not isinstance(args[0], str):
        _refuse("a NumPy dtype is not given by its type code")
    return _check_dtype(np.dtype(*args))


def _ndarray_marker(*args, **kwargs):
    _refuse("numpy.ndarray may only be rebuilt the way NumPy pickles arrays")


def _reconstruct(cls, shape, typecode):
    import numpy as np

    if cls is not _ndarray_marker or shape != (0,) or typecode != b"b":
        _refuse("an array is not rebuilt the way NumPy pickles arrays")
    return np.ndarray.__new__(np.ndarray, (0,), np.uint8)


def _scalar(dtype, data):
    import numpy as np

    _check_data(data, 1, _check_dtype(dtype))
    return np.frombuffer(data, dtype=dtype)[0].copy()


def _frombuffer(buffer, dtype, shape, order, *rest):
    import numpy as np

    _check_dtype(dtype)
    if isinstance(buffer, memoryview) or type(buffer).__name__ == "PickleBuffer":
        buffer = bytes(buffer)
    _check_data(buffer, _check_shape(shape), dtype)
    if order not in ("C", "F"):
        _refuse(f"array order {order!r} is neither 'C' nor 'F'")
    return np.frombuffer(buffer, dtype=dtype).reshape(shape, order=order).copy(order="K")


def _check_build(inst, state):
    """What BUILD may set: a plain dtype's byte order, an empty array's plain content."""
    import numpy as np

    if isinstance(inst, np.dtype):
        if (
            not isinstance(state, tuple)
            or len(state) not in (8, 9)
            or state[0] != (3 if len(state) == 8 else 4)
            or state[1] not in ("<", ">", "|", "=")
            or state[2:5] != (None, None, None)
            or state[5:8] != (-1, -1, 0)
            or (len(state) == 9 and state[8] not in (None, {}))
        ):
            _refuse("a NumPy dtype's state is not that of a plain numeric or bool type")
        _check_dtype(inst)
    elif isinstance(inst, np.ndarray):
        if type(inst) is not np.ndarray or inst.size != 0:
            _refuse("an array's state is set on something other than a new array")
        if not isinstance(state, tuple) or len(state) not in (4, 5):
            _refuse("an array's state is not (version, shape, dtype, fortran order, data)")
        if len(state) == 5:
            if state[0] != 1:
                _refuse(f"array state version {state[0]!r} is unknown")
            state = state[1:]
        shape, dtype, fortran, data = state
        count = _check_shape(shape)
        _check_dtype(dtype)
        if not isinstance(fortran, bool):
            _refuse("an array's Fortran order flag is not a bool")
        _check_data(data, count, dtype)
    elif isinstance(inst, np.generic):
        _refuse("a NumPy scalar's state cannot be set")


_MULTIARRAY = ("numpy.core.multiarray", "numpy._core.multiarray")
_NUMERIC = ("numpy.core.numeric", "numpy._core.numeric")

# The NumPy names of `_GLOBALS`, each handed out as its checked stand-in.
_GUARDED = {
    **{(module, "dtype"): _plain_dtype for module in ("numpy",) + _MULTIARRAY},
    **{(module, "ndarray"): _ndarray_marker for module in ("numpy",) + _MULTIARRAY},
    **{(module, "_reconstruct"): _reconstruct for module in _MULTIARRAY},
    **{(module, "scalar"): _scalar for module in _MULTIARRAY},
    **{(module, "_frombuffer"): _frombuffer for module in _NUMERIC},
}

_unpickler_class = None


def _plain_data_unpickler():
    global _unpickler_class
    if _unpickler_class is None:
        import pickle

        # The Python implementation, because only its dispatch table lets BUILD be checked
        # before NumPy's __setstate__ sees the state.
        class PlainDataUnpickler(pickle._Unpickler):
            dispatch = dict(pickle._Unpickler.dispatch)

            def find_class(self, module, name):
                if (module, name) not in _ALLOWED:
                    raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")
                if (module, name) in _GUARDED:
                    return _GUARDED[(module, name)]
                if (module, name) == ("_codecs", "encode"):
                    return _latin1_encode
                return super().find_class(module, name)

            def load_build(self):
                _check_build(self.stack[-2], self.stack[-1])
                pickle._Unpickler.load_build(self)

            dispatch[pickle.BUILD[0]] = load_build

            def persistent_load(self, pid):
                raise pickle.UnpicklingError("persistent ids are forbidden")

        _unpickler_class = PlainDataUnpickler
    return _unpickler_class


def restricted_loads(data: bytes):
    """``pickle.loads`` that rebuilds plain data only."""
    import pickle
    import struct

    try:
        return _plain_data_unpickler()(io.BytesIO(data)).load()
    except (ValueError, struct.error, IndexError, KeyError, TypeError, AttributeError) as error:
        # The Python implementation reports damaged input as whatever its parsing ran into;
        # the C one, as an unpickling error.
        if isinstance(error, pickle.UnpicklingError):
            raise
        raise pickle.UnpicklingError(f"damaged pickle: {error}") from error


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
