#!/usr/bin/env python3
"""Writes acq_pickle_fixtures.inc: pickles made by Python and NumPy, for acq_pickle_test.cpp.

Each accepted fixture carries the rendering of the object that the C++ test reproduces from
the decoded document (see `render`). Run from anywhere; needs NumPy:

    python3 tests/cpp/make_pickle_fixtures.py
"""
import codecs
import collections
import datetime
import gzip
import io
import os
import pickle
import struct
import sys

import numpy as np

DEPTH = 6


def render(v, depth=0):
    """Text form of a decoded value; recursion beyond DEPTH levels is cut as '...'."""
    if depth > DEPTH:
        return "..."
    if v is None:
        return "None"
    if isinstance(v, bool):
        return "True" if v else "False"
    if isinstance(v, np.ndarray):
        shape = "x".join(str(d) for d in v.shape)
        values = np.ascontiguousarray(v.astype("<f4")).tobytes().hex()
        return f"a{v.dtype.str}:{shape}:{values}"
    if isinstance(v, np.floating):
        return render(float(v), depth)
    if isinstance(v, np.integer):
        return render(int(v), depth)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "f" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, (bytes, bytearray)):
        return "b" + bytes(v).hex()
    if isinstance(v, list):
        return "[" + ",".join(render(x, depth + 1) for x in v) + "]"
    if isinstance(v, tuple):
        return "(" + ",".join(render(x, depth + 1) for x in v) + ")"
    if isinstance(v, dict):
        return "{" + ",".join(render(k, depth + 1) + ":" + render(x, depth + 1) for k, x in v.items()) + "}"
    raise TypeError(type(v))


def values():
    shared = [1, 2]
    recursive = [1]
    recursive.append(recursive)
    self_dict = {}
    self_dict["self"] = self_dict
    a23 = np.arange(6).reshape(2, 3)
    return {
        "none": None,
        "bools": [True, False],
        "ints": [0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31 - 1, 2**31, 2**40, -2**40, 2**62, -2**63, 2**63 - 1],
        "floats": [0.0, -0.0, 0.5, -1e300, 1e-310, float("inf"), float("-inf"), float("nan"), 0.1],
        "strings": ["", "data", "\u00fcn\u00efc\u00f6d\u00e9", "back\\slash\nnew\rline\x1a\x00end", "\u2603\U0001d11e", "\ud800"],
        "bytes": [b"", b"\x00\xff\x80abc", bytearray(b"\x01\x02")],
        "nested": {"a": [1, (2.5, "x"), {}], "b": (), "c": {"d": None}, 7: "int key", (1, 2): "tuple key"},
        "shared": [shared, shared, (shared,)],
        "recursive": recursive,
        "self_dict": self_dict,
        "f4": a23.astype("<f4") / 4,
        "f4_big": a23.astype(">f4") - 2.5,
        "f8": a23.astype("<f8") * 1e10,
        "f8_big_fortran": np.asfortranarray(np.arange(24, dtype=">f8").reshape(2, 3, 4)),
        "f4_fortran": np.asfortranarray(np.arange(12, dtype="<f4").reshape(3, 4)),
        "i1": np.array([-128, -1, 0, 127], dtype="i1"),
        "u1": np.array([0, 1, 255], dtype="u1"),
        "i2_big": np.array([-300, 300], dtype=">i2"),
        "u2": np.array([0, 65535], dtype="<u2"),
        "i4": np.array([[-70000], [70000]], dtype="<i4"),
        "i4_big": np.array([-70000, 70000], dtype=">i4"),
        "u4": np.array([4000000000], dtype="<u4"),
        "i8": np.array([-2**40, 5], dtype="<i8"),
        "u8_big": np.array([2**40, 7], dtype=">u8"),
        "empty_array": np.zeros((0, 3), dtype="<f4"),
        "zero_dim": np.array(2.5, dtype="<f4"),
        "strided": (a23.astype("<f4"))[:, ::2],
        "scalars": [np.float32(1.5), np.float64(-2.25), np.int64(-3), np.uint16(7), np.int8(-5)],
        "arrays_in_list": [np.zeros(2, dtype="<f4"), np.ones((2, 2), dtype=">i4")],
    }


class BadReduce:
    def __init__(self, f, args):
        self.f, self.args = f, args

    def __reduce__(self):
        return (self.f, self.args)


def persistent_pickle(protocol):
    buf = io.BytesIO()

    class P(pickle.Pickler):
        def persistent_id(self, obj):
            return "ref" if obj == "external" else None

    P(buf, protocol=protocol).dump(["external"])
    return buf.getvalue()


def rejected():
    """(name, protocol, bytes, expected error) of pickles the reader must refuse."""
    out = []
    for p in (0, 2, 4, 5):
        out += [
            (f"os_system_p{p}", p, pickle.dumps(os.system, protocol=p), "Unsupported"),
            (f"ordered_dict_p{p}", p, pickle.dumps(collections.OrderedDict(a=1), protocol=p), "Unsupported"),
            (f"date_p{p}", p, pickle.dumps(datetime.date(2020, 1, 2), protocol=p), "Unsupported"),
            (f"set_p{p}", p, pickle.dumps({1}, protocol=p), "Unsupported"),
            (f"complex_p{p}", p, pickle.dumps(1 + 2j, protocol=p), "Unsupported"),
            (f"huge_int_p{p}", p, pickle.dumps(2**64, protocol=p), "Unsupported"),
            (f"object_array_p{p}", p, pickle.dumps(np.array([1, "a"], dtype=object), protocol=p), "Unsupported"),
            (f"structured_p{p}", p, pickle.dumps(np.zeros(2, dtype=[("a", "<f4")]), protocol=p), "Unsupported"),
            (f"half_p{p}", p, pickle.dumps(np.zeros(2, dtype="<f2"), protocol=p), "Unsupported"),
            (f"bool_array_p{p}", p, pickle.dumps(np.zeros(2, dtype="?"), protocol=p), "Unsupported"),
            (f"utf8_encode_p{p}", p, pickle.dumps(BadReduce(codecs.encode, ("x", "utf-8")), protocol=p), "Unsupported"),
            (f"persistent_p{p}", p, persistent_pickle(p), "Unsupported"),
        ]
    good = pickle.dumps([1, 2], protocol=2)
    out.append(("trailing_data", 2, good + b"x", "TrailingData"))
    return out


def pedestal_cases():
    """(name, stored bytes, expected values or None) for pedestal loading."""
    nested = [[[float(c * 100 + w * 10 + s) + 0.25 for s in range(4)] for w in range(3)] for c in range(2)]
    arr = np.array(nested, dtype="<f4")
    gz = lambda obj, p=4: gzip.compress(pickle.dumps(obj, protocol=p), mtime=0)
    expect = nested
    raw = pickle.dumps({"data": nested}, protocol=4)
    half = len(raw) // 2
    return [
        ("none", gz(None), None),
        ("dict_nested", gz({"data": nested, "meta": "ignored"}), expect),
        ("dict_nested_p0", gz({"data": nested}, 0), expect),
        ("dict_nested_p2", gz({"data": nested}, 2), expect),
        ("dict_without_data", gz({"pedestals": nested}), None),
        ("list_one", gz([nested]), expect),
        ("tuple_one", gz((nested,)), expect),
        ("list_two", gz([nested, nested]), None),
        ("numpy_dict_p2", gz({"data": arr}, 2), expect),
        ("numpy_dict_p5", gz({"data": arr}, 5), expect),
        ("numpy_fortran_f8_big", gz({"data": np.asfortranarray(arr.astype(">f8"))}, 5), expect),
        ("numpy_4d_root", gz(arr.reshape(1, 2, 3, 4), 3), expect),
        ("numpy_3d_root", gz(arr), None),
        ("list_of_2d", gz({"data": [arr[0], arr[1]]}), expect),
        ("jagged_ints", gz({"data": [[[1, 2], [3]], []]}), [[[1, 2], [3]], []]),
        ("huge_empty_array", gz({"data": np.zeros((10**12, 0, 4), dtype="<f4")}), None),
        ("bools", gz({"data": [[[True]]]}), None),
        ("strings", gz({"data": [[["1"]]]}), None),
        ("trailing_byte", gzip.compress(raw + b".", mtime=0), None),
        ("not_gzip", raw, None),
        ("two_members", gzip.compress(raw[:half], mtime=0) + gzip.compress(raw[half:], mtime=0), expect),
        ("zero_padding", gzip.compress(raw, mtime=0) + b"\0\0\0\0", expect),
        ("truncated_gzip", gzip.compress(raw, mtime=0)[:-3], None),
        ("garbage_after_member", gzip.compress(raw, mtime=0) + b"junk", None),
        ("empty", b"", None),
    ]


def render_pedestals(data):
    """Nested lists of numbers as [[[...]]] with every value as float32 bits."""
    if isinstance(data, list):
        return "[" + ",".join(render_pedestals(x) for x in data) + "]"
    return struct.pack(">f", float(data)).hex()


def c_bytes(b):
    return '"' + "".join(f"\\x{x:02x}" for x in b) + '"'


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = [
        "// Generated by make_pickle_fixtures.py from Python "
        f"{sys.version_info.major}.{sys.version_info.minor} and NumPy {np.__version__}; do not edit.",
        "",
        "struct AcceptedPickle { const char* name; int protocol; std::string_view bytes; const char* rendering; };",
        "struct RejectedPickle { const char* name; int protocol; std::string_view bytes; tarn::PickleError error; };",
        "struct PedestalFile { const char* name; std::string_view bytes; const char* values; };",
        "",
        "inline const AcceptedPickle kAcceptedPickles[] = {",
    ]
    for name, obj in values().items():
        for p in range(6):
            data = pickle.dumps(obj, protocol=p)
            lines.append(f'    {{"{name}", {p}, {{{c_bytes(data)}, {len(data)}}}, "{render(obj)}"}},')
    lines += ["};", "", "inline const RejectedPickle kRejectedPickles[] = {"]
    for name, p, data, err in rejected():
        lines.append(f'    {{"{name}", {p}, {{{c_bytes(data)}, {len(data)}}}, tarn::PickleError::{err}}},')
    lines += ["};", "", "inline const PedestalFile kPedestalFiles[] = {"]
    for name, data, expect in pedestal_cases():
        text = "nullptr" if expect is None else f'"{render_pedestals(expect)}"'
        lines.append(f'    {{"{name}", {{{c_bytes(data)}, {len(data)}}}, {text}}},')
    lines += ["};", ""]
    with open(os.path.join(here, "acq_pickle_fixtures.inc"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
