"""The restricted unpickler against hand-made NumPy states: object, void and structured dtypes
are refused, array data must match its shape, and no state, however odd, crashes the process.
Each run happens in a child process so that a crash fails the test instead of ending pytest."""

from __future__ import annotations

import subprocess
import sys
import textwrap

# Builds pickles opcode by opcode (protocol 2) so that states NumPy itself would never write
# can be fed to the unpickler.
BUILDER = textwrap.dedent(
    r'''
    import pickle, random, struct
    import numpy as np
    from tarnstore._unpickle import restricted_loads

    def obj(value):
        if value is None: return b"N"
        if value is True: return b"\x88"
        if value is False: return b"\x89"
        if isinstance(value, int): return b"\x8a" + bytes([8]) + value.to_bytes(8, "little", signed=True)
        if isinstance(value, float): return b"G" + struct.pack(">d", value)
        if isinstance(value, str):
            raw = value.encode(); return b"X" + struct.pack("<I", len(raw)) + raw
        if isinstance(value, (bytes, bytearray)):
            return b"c_codecs\nencode\n" + obj(value.decode("latin1")) + obj("latin1") + b"\x86R"
        if isinstance(value, list): return b"]" + b"(" + b"".join(map(obj, value)) + b"e"
        if isinstance(value, dict):
            return b"}" + b"(" + b"".join(obj(k) + obj(v) for k, v in value.items()) + b"u"
        if isinstance(value, tuple): return b"(" + b"".join(map(obj, value)) + b"t"
        if isinstance(value, Raw): return value.code
        raise TypeError(value)

    class Raw:
        def __init__(self, code): self.code = code

    def dtype(code, state):
        return Raw(b"cnumpy\ndtype\n" + obj((code, False, True)) + b"R" + obj(state) + b"b")

    def array(shape, dt, data, fortran=False, version=1):
        state = (version, shape, dt, fortran, data) if version is not None else (shape, dt, fortran, data)
        return (b"\x80\x02cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n" + obj((0,)) + obj(b"b")
                + b"tR" + obj(state) + b"b.")

    def plain_state(endian="<"):
        return (3, endian, None, None, None, -1, -1, 0)
    '''
)

FUZZ = BUILDER + textwrap.dedent(
    r'''
    rng = random.Random(20240611)
    codes = ["f4", "f8", "i1", "i2", "u4", "i8", "b1", "c8", "O8", "O", "V8", "V4", "S4", "U2", "M8", "m8", "f2"]
    outcomes = {"loaded": 0, "refused": 0}
    for case in range(3000):
        code = rng.choice(codes)
        state = list(plain_state(rng.choice("<>|=")))
        if rng.random() < 0.15:
            field = rng.randrange(8)
            state[field] = rng.choice([None, 0, -1, 63, 16, 4, "a", ("a",), {"a": None}, (None, (2,))])
        if rng.random() < 0.1:
            state.append(rng.choice([None, {}, {"x": 1}]))
        dt = dtype(code, tuple(state))
        shape = tuple(rng.choice([0, 1, 2, 3, 5, 5, 2**31, -1]) for _ in range(rng.randrange(0, 4)))
        if rng.random() < 0.1:
            shape = rng.choice([[2], "2", (2.0,), (True,), None])
        size = 1
        for n in shape if isinstance(shape, tuple) else ():
            size *= n if isinstance(n, int) and n > 0 else 1
        try:
            fits = min(size, 64) * np.dtype(code).itemsize
        except TypeError:
            fits = 8
        length = rng.choice([fits, fits, fits, 0, 1, 8, fits + 1, max(fits - 1, 0)])
        data = bytes(rng.randrange(256) for _ in range(length))
        if rng.random() < 0.15:
            data = rng.choice([[None] * (length % 5), "ab", None, bytearray(data)])
        fortran = rng.choice([False, False, True, 0, None])
        version = rng.choice([1, 1, 1, None, 2])
        blob = array(shape, dt, data, fortran, version)
        try:
            loaded = restricted_loads(blob)
        except Exception:
            outcomes["refused"] += 1
            continue
        assert type(loaded) is np.ndarray and loaded.dtype.kind in "biufc", (case, loaded.dtype)
        # Touch every element: a bad buffer would show here.
        repr(loaded); loaded.tolist(); loaded.copy().sum()
        outcomes["loaded"] += 1
    print(outcomes["loaded"], outcomes["refused"])
    '''
)


def run_child(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)


def test_random_numpy_states_never_crash_and_only_plain_arrays_load():
    result = run_child(FUZZ)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    loaded, refused = map(int, result.stdout.split())
    # Both paths are exercised: the generator is not refusing everything, nor accepting it.
    assert loaded > 50 and refused > 1000, (loaded, refused)


def test_hostile_arrays_are_refused_and_honest_ones_load():
    code = BUILDER + textwrap.dedent(
        r'''
        import pickle
        cases = {
            # An object array whose state holds fewer objects than its shape needs: crashes NumPy.
            "short object state": array((10,), dtype("O8", (3, "|", None, None, None, -1, -1, 63)), [None]),
            "object from bytes": array((1,), dtype("O8", (3, "|", None, None, None, -1, -1, 63)), b"\x41" * 8),
            "structured with an object": array((1,), dtype("V8", (3, "|", None, ("a",), {"a": (Raw(dtype("O8", (3, "|", None, None, None, -1, -1, 63)).code), 0)}, 8, 1, 63)), b"\0" * 8),
            "data shorter than shape": array((4,), dtype("f8", plain_state()), b"\0" * 24),
            "data longer than shape": array((2,), dtype("f8", plain_state()), b"\0" * 24),
            "fields on a float dtype": array((1,), dtype("f8", (3, "<", None, ("a",), {"a": None}, 8, 1, 0)), b"\0" * 8),
            "object flags on a float dtype": array((1,), dtype("f8", (3, "<", None, None, None, -1, -1, 63)), b"\0" * 8),
            "object scalar": b"\x80\x02cnumpy.core.multiarray\nscalar\n" + obj((Raw(dtype("O8", (3, "|", None, None, None, -1, -1, 63)).code), b"\0" * 8)) + b"R.",
            "ndarray called": b"\x80\x02cnumpy\nndarray\n" + obj(((2,), "O")) + b"R.",
        }
        for name, blob in cases.items():
            try:
                restricted_loads(blob)
            except pickle.UnpicklingError as error:
                assert "misc data refused" in str(error), (name, error)
            else:
                raise AssertionError(f"{name} was loaded")
        honest = np.arange(12, dtype=">i4").reshape(3, 4)
        for value in (honest, np.asfortranarray(honest), np.float32(2.5), np.zeros(0, "?"), {"a": np.arange(3.0)}):
            for protocol in range(6):
                blob = pickle.dumps(value, protocol=protocol)
                loaded, reference = restricted_loads(blob), pickle.loads(blob)
                if isinstance(value, dict):
                    loaded, reference = loaded["a"], reference["a"]
                assert (loaded.dtype, loaded.shape, loaded.flags.f_contiguous) == (
                    reference.dtype, reference.shape, reference.flags.f_contiguous), (protocol, value)
                assert np.array_equal(loaded, reference), (protocol, value)
        print("ok")
        '''
    )
    result = run_child(code)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr[-2000:]
