"""A property-based client drives a fresh server from its own /openapi.json and finds nothing.

Schemathesis generates requests from the document (valid ones and ones that break its
schemas), sends them to a server without a board, on a throwaway output root, and checks
every answer against the document: no server error, only documented statuses and media
types, bodies of the documented shape, invalid requests refused, valid ones accepted.

Operations with real side effects outside the server are left out: PUT /connection/udp
opens a socket towards whatever address it is given, and PUT /server/shutdown stops the
workers that every other operation needs (it runs alone, last). The serial, D2XX and D3XX
connect endpoints open whatever device they are named: a hook (conformance_hooks.py) makes
every port path and serial number the run sends unable to name a real device.

Without a board nothing can be opened, so the device connect endpoints answer a valid
request with 400 ("failed to open a connection") or 409 (no open link of their kind).

The acquisitions are addressed by name and the document cannot know which names exist, so
for those operations a valid request may also be refused with 400 ("no acquisition with the
given name", "already exists"): that one status is accepted there.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path


EXAMPLES_PER_OPERATION = 50
RUN_LIMIT_S = 240

NAMED_ACQUISITIONS = "^(create|delete|set_output|show|event|misc_data|set_misc_data)$"

CONFIG = f"""
[[operations]]
include-operation-id-regex = "{NAMED_ACQUISITIONS}"
checks.positive_data_acceptance.expected-statuses = ["2xx", "400"]

# No acquisition exists and no output is set: a parsed event is refused with 400 (no such name)
# or 409 (no name, and nothing is recorded).
[[operations]]
include-operation-id-regex = "^parsed_event$"
checks.positive_data_acceptance.expected-statuses = ["2xx", "400", "409"]

# Moving the acquisition that is being recorded into is refused, whatever the generated names.
[[operations]]
include-operation-id-regex = "^move_acquisition$"
checks.positive_data_acceptance.expected-statuses = ["2xx", "400", "409"]

# Equal stop words are refused; no schema keyword can say that two parameters must differ.
[[operations]]
include-operation-id-regex = "^set_packager_configuration$"
checks.positive_data_acceptance.expected-statuses = ["2xx", "400"]

# No device exists to open.
[[operations]]
include-operation-id-regex = "^(configure_serial|configure_d2xx|connect_d3xx)$"
checks.positive_data_acceptance.expected-statuses = ["2xx", "400", "409"]
"""

HOOKS = Path(__file__).with_name("conformance_hooks.py")


def schemathesis() -> str:
    found = shutil.which("schemathesis", path=str(Path(sys.executable).parent)) or shutil.which("schemathesis")
    assert found, "schemathesis is not installed (scripts/setup installs it into .venv)"
    return found


def run(server_url: str, workdir: Path, *selection: str, phases: str, examples: int) -> subprocess.CompletedProcess:
    config = workdir / "schemathesis.toml"
    config.write_text(CONFIG)
    command = [
        schemathesis(), "--config-file", str(config), "run", f"{server_url}/openapi.json",
        "--checks", "all",
        # No authentication exists to check.
        "--exclude-checks", "ignored_auth,object_level_authorization",
        "--phases", phases,
        "--max-examples", str(examples),
        "--seed", "1", "--generation-deterministic",
        "--workers", "1", "--request-timeout", "15", "--no-color",
        "--report", "junit", "--report-dir", str(workdir / "report"),
        *selection,
    ]
    env = dict(os.environ, SCHEMATHESIS_HOOKS=str(HOOKS),
               TARN_NO_PORTS_DIR=str(workdir / "no-such-directory"),
               TARN_PORTS_SEEN=str(workdir / "ports.jsonl"))
    return subprocess.run(command, cwd=workdir, env=env, capture_output=True, text=True, timeout=RUN_LIMIT_S)


def ports_sent(workdir: Path) -> list:
    seen = workdir / "ports.jsonl"
    if not seen.exists():
        return []
    return [json.loads(line)[1] for line in seen.read_text(encoding="utf-8").splitlines()]


def test_document_tells_the_whole_truth(server_url, tmp_path):
    result = run(server_url, tmp_path, "--exclude-operation-id", "connect_udp", "--exclude-operation-id",
                 "shutdown", phases="examples,coverage,fuzzing", examples=EXAMPLES_PER_OPERATION)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]
    assert "Tested: 24" in result.stdout, result.stdout[-3000:]
    # The guard was loaded and saw the serial ports of the run.
    assert ports_sent(tmp_path)

    # Last, as its effect ends the workers: a first shutdown answers 200, a second one
    # (nobody left to confirm the stop) times out with the documented 408.
    result = run(server_url, tmp_path, "--include-operation-id", "shutdown", phases="examples,fuzzing", examples=2)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]


def test_the_documented_examples_work(server_url):
    import requests

    document = requests.get(f"{server_url}/openapi.json", timeout=10).json()
    operations = {op["operationId"]: op for item in document["paths"].values() for op in item.values()}
    schemas = document["components"]["schemas"]
    # What the interactive page fills in: every required parameter and JSON body has an example.
    for op_id, op in operations.items():
        for parameter in op.get("parameters", []):
            assert not parameter["required"] or "example" in parameter, (op_id, parameter["name"])
        body = op.get("requestBody", {}).get("content", {}).get("application/json")
        if body:
            assert "example" in schemas[body["schema"]["$ref"].rsplit("/", 1)[1]], op_id

    def example_query(op_id):
        return {p["name"]: p["example"] for p in operations[op_id]["parameters"] if "example" in p}

    # The metadata example is metadata the server takes.
    query = example_query("create")
    r = requests.post(f"{server_url}/acq", params=query, json=schemas["AcquisitionMetadata"]["example"], timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    shown = requests.get(f"{server_url}/acq/show", params={**query, "metadata": "true"}, timeout=10).json()
    assert "model: falkenv3" in shown["metadata"] and "registers:" in shown["metadata"]

    r = requests.put(f"{server_url}/server/data-format", params=example_query("set_packager_configuration"),
                     timeout=10)
    assert (r.status_code, r.json()) == (200, None)
    # Well-formed commands: refused only for want of a board.
    commands = ",".join(example_query("read")["commands"])
    r = requests.get(f"{server_url}/board/raw", params={"commands": commands}, timeout=10)
    assert (r.status_code, r.json()["error_id"]) == (409, 4)
