"""GET /server/debug-info against a running server."""

import os

import requests


def test_debug_info_reports_host_process_and_output_root(server_url, server):
    first = requests.get(f"{server_url}/server/debug-info", timeout=10)
    assert first.status_code == 200
    body = first.json()
    assert list(body) == ["system", "disk_usage", "working_dir", "recording"]
    assert body["disk_usage"] == 0
    assert body["working_dir"] == os.path.realpath(server.output_directory)
    # Nothing recorded yet: no output, every counter of the data path at zero, no failure.
    recording = body["recording"]
    assert list(recording)[0] == "output" and list(recording)[-1] == "last_writer_error"
    assert recording["output"] is None and recording["last_writer_error"] is None
    assert recording["model"] is None and recording["model_known"] is None
    texts = ("output", "model", "model_known", "last_writer_error")
    counters = {k: v for k, v in recording.items() if k not in texts}
    assert {"events_written", "event_bytes_written", "writer_errors", "writer_events_dropped"} <= set(counters)
    assert set(counters.values()) == {0}

    system = body["system"]
    assert list(system) == ["name", "kernel_version", "os_version", "host_name", "disks", "cpus",
                            "total_memory", "used_memory", "total_swap", "used_swap", "networks",
                            "process", "up_time"]
    assert len(system["cpus"]) == os.cpu_count()
    for cpu in system["cpus"]:
        assert list(cpu) == ["name", "brand", "vendor_id", "usage", "frequency"]
        assert 0 <= cpu["usage"] <= 100
    assert 0 < system["used_memory"] <= system["total_memory"]
    assert "lo" in system["networks"]
    process = system["process"]
    assert list(process) == ["name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read",
                             "run_time"]
    assert 0 <= process["cpu_usage"] <= 100
    assert process["memory"] > 0
    assert system["up_time"] >= process["run_time"]

    second = requests.get(f"{server_url}/server/debug-info", timeout=10).json()["system"]
    for key in ("name", "kernel_version", "os_version", "host_name"):
        assert second[key] == system[key]


def test_debug_info_counts_acquisition_sizes(server_url, server):
    acq = os.path.join(server.output_directory, "run1")
    os.mkdir(acq)
    with open(os.path.join(acq, "metadata.yml"), "w") as f:
        f.write("params:\n  model: falkenv3\n")
    with open(os.path.join(acq, "0.bin"), "wb") as f:
        f.write(b"\0" * 1000)
    os.mkdir(os.path.join(server.output_directory, "not-an-acquisition"))
    body = requests.get(f"{server_url}/server/debug-info", timeout=10).json()
    assert body["disk_usage"] == os.path.getsize(os.path.join(acq, "metadata.yml")) + 1000


def test_concurrent_callers_share_one_measurement(server_url, server):
    # Forty pollers at once get the very same figures (one measurement serves them all), and
    # a file endpoint is still answered meanwhile.
    from concurrent.futures import ThreadPoolExecutor

    def fetch(_):
        return requests.get(f"{server_url}/server/debug-info", timeout=30).text

    with ThreadPoolExecutor(max_workers=40) as pool:
        pending = [pool.submit(fetch, i) for i in range(40)]
        listing = requests.get(f"{server_url}/acq/list", timeout=30)
        bodies = {p.result() for p in pending}
    assert listing.status_code == 200
    # Requests that arrived after the first measurement ended may have started a second one.
    assert len(bodies) <= 2
