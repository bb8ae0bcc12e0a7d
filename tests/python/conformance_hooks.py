"""Hooks of the property-based API run (loaded through SCHEMATHESIS_HOOKS).

PUT /connection/serial opens whatever path it is given as `port`, and the run generates
texts (and uses the documented example, a real device name). Right before each request,
every `port` value is moved under the directory named by TARN_NO_PORTS_DIR, which does not
exist: the kernel stops at that component, so no text, not even one with "..", can reach a
device. Each value as generated and as sent is appended to the file named by
TARN_PORTS_SEEN, so the test can tell that the guard was active.
"""

from __future__ import annotations

import json
import os

import schemathesis

NO_PORTS_DIR = os.environ["TARN_NO_PORTS_DIR"]
PORTS_SEEN = os.environ["TARN_PORTS_SEEN"]


def harmless(value):
    if isinstance(value, list):
        return [harmless(item) for item in value]
    return f"{NO_PORTS_DIR}/{value}"


@schemathesis.hook
def before_call(context, case, kwargs):
    if case.path != "/connection/serial" or not case.query or "port" not in case.query:
        return
    generated = case.query["port"]
    case.query["port"] = harmless(generated)
    with open(PORTS_SEEN, "a", encoding="utf-8") as seen:
        seen.write(json.dumps([generated, case.query["port"]], default=str) + "\n")
