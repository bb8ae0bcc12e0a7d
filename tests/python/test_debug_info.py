"""GET /server/debug-info against a running server."""

import json
import os
import time

import requests


def test_debug_info_reports_host_process_and_output_root(server_url, server):
    first = requests.get(f"{server_url}/server/debug-info", timeout=10)
    assert first.status_code == 200
    body = first.json()
    assert list(body) == ["system", "disk_usage", "working_dir", "recording"]
    assert body["disk_usage"] == 0
    assert body["working_dir"] == os.path.realpath(server.output_directory)
    # Nothing recorded yet and no link: no output and nothing to show of one, every counter
    # of the data path at zero, no failure.
    recording = body["recording"]
    assert list(recording)[0] == "output" and list(recording)[-1] == "last_writer_error"
    unset = ("output", "output_events", "output_bytes", "output_chunk", "model", "model_known",
             "link_state", "link_reason", "link_since", "kernel_drops", "last_writer_error")
    assert {k: recording[k] for k in unset} == dict.fromkeys(unset)
    assert recording["monotonic_ms"] > 0
    # The output root's file system, looked at before the figures were read.
    space = os.statvfs(server.output_directory)
    assert recording["disk_low"] is (space.f_bavail * space.f_frsize < 2**30
                                     or space.f_bavail * 100 < space.f_blocks * 5)
    assert abs(recording["disk_free_bytes"] - space.f_bavail * space.f_frsize) < 64 * 2**20
    counters = {k: v for k, v in recording.items()
                if k not in unset + ("monotonic_ms", "disk_free_bytes", "disk_low")}
    assert {"events_written", "event_bytes_written", "writer_errors", "writer_events_dropped",
            "kernel_drops_total", "link_errors", "link_losses", "link_reopen_attempts",
            "link_reopens", "datagrams_malformed"} <= set(counters)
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


def test_the_recording_figures_carry_the_monotonic_time_they_were_read_at(server_url):
    # Read on the same clock as Python's time.monotonic, on every request (the host's figures
    # are shared for a second, these are not), so a page can divide by the difference.
    stamps = []
    for _ in range(3):
        before = time.monotonic_ns() // 1_000_000
        stamp = requests.get(f"{server_url}/server/debug-info", timeout=10).json()["recording"]["monotonic_ms"]
        after = time.monotonic_ns() // 1_000_000
        assert before <= stamp <= after
        stamps.append(stamp)
        time.sleep(0.05)
    assert all(later - earlier >= 50 for earlier, later in zip(stamps, stamps[1:])), stamps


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
    # a file endpoint is still answered meanwhile. Only the time stamp of the recording
    # figures is each request's own.
    from concurrent.futures import ThreadPoolExecutor

    def fetch(_):
        body = requests.get(f"{server_url}/server/debug-info", timeout=30).json()
        del body["recording"]["monotonic_ms"]
        return json.dumps(body)

    with ThreadPoolExecutor(max_workers=40) as pool:
        pending = [pool.submit(fetch, i) for i in range(40)]
        listing = requests.get(f"{server_url}/acq/list", timeout=30)
        bodies = {p.result() for p in pending}
    assert listing.status_code == 200
    # Requests that arrived after the first measurement ended may have started a second one.
    assert len(bodies) <= 2
