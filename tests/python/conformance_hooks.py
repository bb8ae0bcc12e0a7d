"""Hooks of the property-based API run (loaded through SCHEMATHESIS_HOOKS).

The device connect endpoints open whatever they are given, and the run generates texts and
uses the documented examples (a real device name among them). Right before each request,
the values that name a device are made unable to name a real one:

- a serial `port` is moved under the directory named by TARN_NO_PORTS_DIR, which does not
  exist: the kernel stops at that component, so no text, not even one with "..", reaches a
  device;
- a D2XX or D3XX `serial_number` gets a prefix no FTDI serial number has, so it is never
  empty either (what a vendor library makes of an empty one is its own affair).

Each port as generated and as sent is appended to the file named by TARN_PORTS_SEEN, so the
test can tell that the guard was active.
"""

from __future__ import annotations

import json
import os

import schemathesis

NO_PORTS_DIR = os.environ["TARN_NO_PORTS_DIR"]
PORTS_SEEN = os.environ["TARN_PORTS_SEEN"]
NO_SERIAL_NUMBER = "~no-device~"
DEVICE_PATHS = {"/connection/d2xx", "/connection/d3xx"}


def rewritten(value, prefix: str):
    if isinstance(value, list):
        return [rewritten(item, prefix) for item in value]
    return f"{prefix}{value}"


@schemathesis.hook
def before_call(context, case, kwargs):
    query = case.query
    if not query:
        return
    if case.path in DEVICE_PATHS and "serial_number" in query:
        query["serial_number"] = rewritten(query["serial_number"], NO_SERIAL_NUMBER)
    if case.path == "/connection/serial" and "port" in query:
        generated = query["port"]
        query["port"] = rewritten(generated, NO_PORTS_DIR + "/")
        with open(PORTS_SEEN, "a", encoding="utf-8") as seen:
            seen.write(json.dumps([generated, query["port"]], default=str) + "\n")
