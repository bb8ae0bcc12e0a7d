"""The committed type stubs against the built modules, and exceptions across pickle.

The stubs hold signatures and types only; the documentation is the modules' docstrings. A
stub that names a parameter the module does not take (or misses one) misleads every type
checker and editor, so the two are compared here parameter by parameter.
"""

from __future__ import annotations

import ast
import inspect
import pickle
import socket
from pathlib import Path
from typing import Any

import pytest

import tarnserve
import tarnstore

ROOT = Path(__file__).resolve().parents[2]
STUBS = [(tarnserve, ROOT / "python" / "tarnserve" / "__init__.pyi"),
         (tarnstore, ROOT / "python" / "tarnstore" / "__init__.pyi")]
UNSPECIFIED = object()  # a stub default written as `...`


Parameters = list[tuple[str, inspect._ParameterKind, Any]]


def stub_parameters(node: ast.FunctionDef, method: bool) -> Parameters:
    """(name, kind, default) of a stub function; `inspect.Parameter.empty` when it has none."""
    a = node.args
    groups = [(a.posonlyargs, inspect.Parameter.POSITIONAL_ONLY), (a.args, inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    positional = [(arg, kind) for args, kind in groups for arg in args]
    defaults: list[Any] = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out: Parameters = []
    for (arg, kind), default in zip(positional, defaults):
        out.append((arg.arg, kind, default))
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty if default is None else default))
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    if method:
        out = out[1:]

    def value(default):
        if default is inspect.Parameter.empty:
            return default
        if isinstance(default, ast.Constant) and default.value is Ellipsis:
            return UNSPECIFIED
        return ast.literal_eval(default)

    return [(name, kind, value(default)) for name, kind, default in out]


def runtime_parameters(function) -> Parameters:
    params = list(inspect.signature(function).parameters.values())
    if params and params[0].name == "self":  # a text signature that names `self` outright
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def assert_same_signature(stub: ast.FunctionDef, function, method: bool, where: str) -> None:
    expected = runtime_parameters(function)
    written = stub_parameters(stub, method)
    assert [(n, k) for n, k, _ in written] == [(n, k) for n, k, _ in expected], where
    for (name, _, default), (_, _, actual) in zip(written, expected):
        if default is not UNSPECIFIED:
            assert default == actual, f"{where}: default of {name}"


def definitions(body: list[ast.stmt]) -> dict[str, list[ast.FunctionDef]]:
    """Function definitions by name (overloads and property setters share one)."""
    found: dict[str, list[ast.FunctionDef]] = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
    return found


@pytest.mark.parametrize("module, path", STUBS, ids=["tarnserve", "tarnstore"])
def test_stub_signatures_match_the_module(module, path):
    tree = ast.parse(path.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = definitions(tree.body)
    assert set(module.__all__) - {"__version__"} <= set(classes) | set(functions)
    for name, (node, *_) in functions.items():
        assert_same_signature(node, getattr(module, name), method=False, where=name)
    for name, cls_node in classes.items():
        cls = getattr(module, name, None)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue  # iterator types reached through Acquisition; exceptions declare no members
        members = definitions(cls_node.body)
        public = {n for n in vars(cls) if not n.startswith("_")}
        assert {n for n in members if not n.startswith("_")} == public, name
        for member, (node, *_) in members.items():
            attribute = vars(cls)[member]
            if isinstance(attribute, property) or member.startswith("__") and member != "__init__":
                continue  # properties take no arguments; the protocol methods carry no text signature
            assert_same_signature(node, getattr(cls, member), method=True, where=f"{name}.{member}")


@pytest.mark.parametrize("module, path", STUBS, ids=["tarnserve", "tarnstore"])
def test_documentation_lives_in_the_module_only(module, path):
    tree = ast.parse(path.read_text())
    documented = [node.name for node in ast.walk(tree)
                  if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and ast.get_docstring(node) is not None]
    assert documented == []
    assert ast.get_docstring(tree) is None
    undocumented = []
    for name in module.__all__:
        value = getattr(module, name)
        if name == "__version__":
            continue
        if not (value.__doc__ or "").strip():
            undocumented.append(name)
        if isinstance(value, type) and not issubclass(value, BaseException):
            undocumented += [f"{name}.{n}" for n, v in vars(value).items()
                             if not n.startswith("_") and not (v.__doc__ or "").strip()]
    assert undocumented == []


def failed_bind() -> OSError:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        server = tarnserve.Server(taken.getsockname(), "/tmp/unused-output")
        with pytest.raises(OSError) as raised:
            server.start()
    return raised.value


def export_error_with_filename() -> tarnstore.ExportError:
    error = tarnstore.ExportError("Could not export: the output directory does not exist")
    error.filename = "/no/such/directory"  # type: ignore[attr-defined]  # set by the export when it names a path
    return error


def value_error() -> ValueError:
    with pytest.raises(ValueError) as raised:
        tarnserve.set_console_log_level("loud")
    return raised.value


@pytest.mark.parametrize(
    "make",
    [
        lambda: tarnstore._tarnstore._mapped_exception("FullChunk", ""),
        lambda: tarnstore._tarnstore._mapped_exception("MetadataMissing", ""),
        lambda: tarnstore.ParsingError("Failed to parse event: too short"),
        lambda: tarnstore.ParsingError(),
        export_error_with_filename,
        lambda: tarnstore._tarnstore._mapped_exception("IndexOutOfBounds", ""),
        failed_bind,
        value_error,
    ],
    ids=["full-chunk", "metadata", "parsing", "parsing-no-args", "export-filename", "index", "bind", "level"],
)
def test_exceptions_survive_pickling(make):
    error = make()
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is type(error)
        assert (copy.args, str(copy), vars(copy)) == (error.args, str(error), vars(error))


def test_exception_names_stay_as_raised():
    names = {(e.__module__, e.__qualname__) for e in
             (tarnstore.ParsingError, tarnstore.MetadataError, tarnstore.FullChunkError, tarnstore.ExportError)}
    assert names == {("acquisition", "ParsingError"), ("acquisition", "MetadataError"),
                     ("acquisition", "FullChunkError"), ("acquisition", "ExportError")}
