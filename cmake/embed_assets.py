#!/usr/bin/env python3
"""Writes one C++ source file that holds a file's bytes as a std::string_view.

Usage: embed_assets.py SYMBOL INPUT OUTPUT

The bytes become adjacent narrow string literals, a short line each: compilers swallow
a megabyte of them in about a second, far faster than an initializer list of numbers.
Every byte outside printable ASCII is written as a three-digit octal escape, which can
never run into the character that follows it (a hex escape would).
"""

import pathlib
import re
import sys

_LINE_BYTES = 120
_PLAIN = {c for c in range(0x20, 0x7F)} - {ord('"'), ord("\\"), ord("?")}


def _literal_lines(data: bytes):
    for start in range(0, len(data), _LINE_BYTES):
        piece = data[start:start + _LINE_BYTES]
        text = "".join(chr(b) if b in _PLAIN else f"\\{b:03o}" for b in piece)
        yield f'    "{text}"\n'


def render(symbol: str, data: bytes, source_name: str) -> str:
    out = [
        f"// Generated from {source_name} at build time; edits here are lost.\n",
        "#include <string_view>\n\n",
        "namespace tarn::web::embedded {\n\n",
        "namespace {\n",
        # An empty file still needs a literal to take the size of.
        f"const char {symbol}_data[] =\n",
    ]
    out.extend(_literal_lines(data) if data else ['    ""\n'])
    out.append("    ;\n}  // namespace\n\n")
    out.append(f"extern constinit const std::string_view {symbol}{{{symbol}_data, {len(data)}}};\n\n")
    out.append("}  // namespace tarn::web::embedded\n")
    return "".join(out)


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: embed_assets.py SYMBOL INPUT OUTPUT")
    symbol, source, target = argv[1], pathlib.Path(argv[2]), pathlib.Path(argv[3])
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", symbol):
        sys.exit(f"embed_assets.py: not a C++ identifier: {symbol}")
    text = render(symbol, source.read_bytes(), source.name)
    target.parent.mkdir(parents=True, exist_ok=True)
    # Leave an unchanged file alone so that its object is not rebuilt.
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


if __name__ == "__main__":
    main(sys.argv)
