"""The status page's recording and waveform panels against a server recording from the board
simulator, as headless Chromium renders them (see test_pages.py for how a render works).

The page exposes what it plotted in <script id="plotted-event">, so the tests compare the
plotted points with the samples `tarnstore` reads, never pixels. --dump-dom cannot click, so
the view is chosen with the address the page honours (?acquisition=&index=&channels=&pedestals=).
"""

from __future__ import annotations

import gzip
import itertools
import json
import pickle
import time

import pytest
import requests

import tarnstore
from acq_files import falkenv3_event, falkenv3_params, write_acquisition
from boardsim import BoardSim, attach_server
from front_server import front_server
from tarnserve._demo import CHANNELS, METADATA, SAMPLES, WINDOWS
from test_pages import Dom, chromium, dead_proxy, front, live_url, render  # noqa: F401  (fixtures)

RATE_MB = 4  # the simulator's pace: low enough for any test machine to keep every event


def api(url: str, method: str, path: str, **kwargs):
    r = requests.request(method, url + path, timeout=10, **kwargs)
    assert r.status_code == 200, (path, r.status_code, r.text)
    return r


def recording(url: str) -> dict:
    return api(url, "GET", "/server/debug-info").json()["recording"]


def wait_until(check, timeout: float = 15.0, what: str = "") -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def start_run(url: str, sim: BoardSim, name: str, data_format: bool = True) -> None:
    if data_format:
        attach_server(url, sim)
    else:
        api(url, "PUT", "/connection/udp", params={"board": sim.address, "receiver": "127.0.0.1:0"})
    api(url, "POST", "/acq", params={"name": name}, json={"metadata": METADATA})
    api(url, "PUT", "/acq/output", params={"name": name})
    api(url, "PUT", "/board/raw", json={"packages": ["ae000001"]})


def plotted(dom: Dom) -> dict:
    return json.loads(dom.texts["plotted-event"])


def loss_rows(markup: str) -> dict:
    """key -> (total, rate, marked as a loss) of the page's loss table."""
    import re

    body = re.search(r'<tbody id="loss-rows">(.*?)</tbody>', markup, re.S)
    assert body
    rows = {}
    for attrs, row in re.findall(r"<tr([^>]*)>(.*?)</tr>", body.group(1), re.S):
        key = re.search(r'data-key="([^"]+)"', attrs).group(1)
        cells = [re.sub(r"<[^>]+>", "", c).strip() for c in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
        rows[key] = (cells[1], cells[2], 'data-lost="yes"' in attrs)
    return rows


def figure(dom: Dom, name: str) -> float:
    value = dom.attrs[name]["data-value"]
    assert value != "", name
    return float(value)


@pytest.fixture
def healthy_run(server_url):
    with BoardSim("--rate", str(RATE_MB), lifetime=120) as sim:
        start_run(server_url, sim, "live")
        wait_until(lambda: recording(server_url)["events_written"] > 200, what="nothing was recorded")
        yield server_url
        api(server_url, "PUT", "/board/raw", json={"packages": ["ae000000"]})


def test_recording_panel_shows_the_counts_and_rates_of_a_healthy_run(healthy_run, render):
    url = healthy_run
    before = recording(url)
    markup = render(url + "/", budget_ms=6000)
    after = recording(url)
    dom = Dom(markup)

    assert dom.text("recording-output") == "live"
    assert before["output_events"] <= figure(dom, "recording-events") <= after["output_events"]
    assert before["output_bytes"] <= figure(dom, "recording-bytes") <= after["output_bytes"]
    # The simulator's pace, measured over the page's polls (about a second apart). The output
    # counters advance as the writer lists a group of events (every 100 ms, later while a
    # data sync waits for a busy disk), so a rate over one second may be off by half.
    event_size = figure(dom, "recording-bytes") / figure(dom, "recording-events")
    assert figure(dom, "recording-byte-rate") == pytest.approx(RATE_MB * 1e6, rel=0.6)
    assert figure(dom, "recording-event-rate") == pytest.approx(RATE_MB * 1e6 / event_size, rel=0.6)
    assert float(dom.text("recording-byte-rate")) == pytest.approx(figure(dom, "recording-byte-rate") / 1e6, abs=0.01)
    assert after["output_chunk"] == 0 and dom.text("recording-chunk") == "0"

    # Healthy: no alert, no loss marked, every loss counter at zero with a zero rate.
    assert dom.attrs["recording-alert"]["data-kind"] == "none"
    assert "hidden" in dom.attrs["recording-alert"]
    assert dom.attrs["recording-section"]["data-loss"] == "no"
    assert "hidden" in dom.attrs["link-banner"]
    rows = loss_rows(markup)
    assert len(rows) == 14
    for key, (total, rate, lost) in rows.items():
        assert after[key] == 0, key
        assert total in ("0", "0.00 B (0)") and not lost, (key, total)
        assert rate in ("0.0 /s", "0.00 B/s"), (key, rate)


NEWER_KEYS = ("output_events", "output_bytes", "output_chunk", "monotonic_ms", "kernel_drops", "kernel_drops_total",
              "disk_free_bytes", "disk_low")


def test_recording_panel_works_with_a_server_without_the_newer_figures(live_url, front, render):
    failures, url = front
    info = api(live_url, "GET", "/server/debug-info").json()
    older = {k: v for k, v in info["recording"].items() if k not in NEWER_KEYS}
    older.update(output="run7", events_written=1234, event_bytes_written=2_500_000)
    failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=older)).encode())
    markup = render(url + "/")
    dom = Dom(markup)

    assert dom.text("recording-events") == "1,234 (since the server started)"
    assert dom.text("recording-bytes") == "2.50 MB (since the server started)"
    assert dom.text("recording-chunk") == "\u2014"
    # Rates from the page's own clock: the figures did not move.
    assert figure(dom, "recording-event-rate") == 0 and figure(dom, "recording-byte-rate") == 0
    assert "this page's clock" in dom.text("recording-window")
    rows = loss_rows(markup)
    assert rows["kernel_drops"] == rows["kernel_drops_total"] == ("\u2014", "\u2014", False)
    assert rows["writer_errors"] == ("0", "0.0 /s", False)
    assert dom.attrs["recording-alert"]["data-kind"] == "none"


@pytest.fixture
def clockwork(live_url):
    """A stand-in for the server whose recording figures move by fixed steps: each poll of the
    debug figures is one second later on the server's clock, with 100 events (400 kB) more
    recorded and 3 more datagrams dropped by the kernel. Everything else passes on to the server."""
    base = api(live_url, "GET", "/server/debug-info").json()
    polls = itertools.count(1)

    def answer(path):
        if path != "/server/debug-info":
            return None
        n = next(polls)
        recording = dict(base["recording"], output="run9", monotonic_ms=1_000_000 + 1000 * n,
                         output_events=100 * n, output_bytes=400_000 * n, output_chunk=2,
                         events_written=100 * n, event_bytes_written=400_000 * n,
                         board_bytes=401_000 * n, kernel_drops=3 * n, kernel_drops_total=3 * n)
        return 200, json.dumps(dict(base, recording=recording)).encode(), "application/json"

    with front_server(live_url, answer) as url:
        yield url


def test_rates_follow_the_servers_clock_and_a_growing_loss_raises_the_alert(clockwork, render):
    markup = render(clockwork + "/", budget_ms=4500)
    dom = Dom(markup)

    assert figure(dom, "recording-event-rate") == 100
    assert dom.text("recording-event-rate") == "100.0"
    assert figure(dom, "recording-byte-rate") == 400_000
    assert dom.text("recording-byte-rate") == "0.40"
    assert dom.text("recording-chunk") == "2"
    # At least three polls a second apart, at most the five-second window.
    assert 2000 <= int(dom.attrs["recording-window"]["data-span-ms"]) <= 5000
    assert "(server clock)" in dom.text("recording-window")
    total, rate, lost = loss_rows(markup)["kernel_drops"]
    assert (rate, lost) == ("3.0 /s", True) and int(total.replace(",", "")) % 3 == 0
    # Recording goes on, so this is a loss, not a stall.
    assert dom.attrs["recording-alert"]["data-kind"] == "losing"
    assert dom.text("recording-alert") == ("Losing data now: Datagrams dropped by the kernel (board socket) (3.0 /s); "
                                           "Datagrams dropped by the kernel (all links) (3.0 /s).")
    assert dom.attrs["recording-section"]["data-loss"] == "yes"


def test_board_data_without_a_data_format_raises_the_alert(server_url, render):
    with BoardSim("--rate", str(RATE_MB), lifetime=120) as sim:
        start_run(server_url, sim, "unformatted", data_format=False)
        wait_until(lambda: recording(server_url)["board_bytes"] > 0, what="no board data arrived")
        markup = render(server_url + "/", budget_ms=6000)
        after = recording(server_url)
        api(server_url, "PUT", "/board/raw", json={"packages": ["ae000000"]})
    dom = Dom(markup)

    assert after["events_written"] == 0
    alert = dom.attrs["recording-alert"]
    assert alert["data-kind"] == "stalled" and "hidden" not in alert
    assert dom.attrs["recording-section"]["data-alert"] == "stalled"
    assert dom.text("recording-alert").startswith("The board sends data but nothing is recorded")
    assert "no data format is set" in dom.text("recording-alert")
    assert figure(dom, "recording-event-rate") == 0
    assert dom.attrs["recording-events"]["data-value"] == "0"


def test_waveform_follows_the_newest_event_of_the_output(healthy_run, render, tmp_path):
    url = healthy_run
    count_before = api(url, "GET", "/acq/show", params={"name": "live", "len": "true"}).json()["len"]
    dom = Dom(render(url + "/", budget_ms=6000))
    count_after = api(url, "GET", "/acq/show", params={"name": "live", "len": "true"}).json()["len"]
    shown = plotted(dom)

    assert dom.attrs["waveform-section"]["data-following"] == "yes"
    assert shown["error"] is None and shown["following"] is True
    assert shown["acquisition"] == "live"
    assert count_before - 1 <= shown["index"] <= count_after - 1
    assert shown["redraws"] >= 3  # once a refresh
    assert [t["channel"] for t in shown["channels"]] == list(range(CHANNELS))
    event = tarnstore.Acquisition(str(tmp_path / "acquisitions" / "live"))[shown["index"]]
    for trace in shown["channels"]:
        c = trace["channel"]
        assert trace["points"] == [[t, v] for t, v in zip(event["time"][c], event["data"][c])]
        assert [w["label"] for w in trace["windows"]] == event["window_labels"][c]
        assert len(trace["windows"]) == WINDOWS
        assert [w["start"] for w in trace["windows"]] == event["time"][c][::SAMPLES]


# Two channels of four, eight windows of four samples; pedestals exact in 32-bit floats.
PED_CHANNELS, PED_WINDOWS, PED_SAMPLES = 4, 8, 4


def ped_event(value: int) -> bytes:
    return falkenv3_event([(c, (value + m) % PED_WINDOWS, [value + 100 * c + PED_SAMPLES * m + s for s in range(PED_SAMPLES)])
                           for m in range(3) for c in range(PED_CHANNELS)])


@pytest.fixture
def stored(tmp_path):
    """Two acquisitions written into the server's output root: one with pedestals, one without."""
    root = tmp_path / "acquisitions"
    params = falkenv3_params(channels=PED_CHANNELS, windows=PED_WINDOWS, samples=PED_SAMPLES)
    events = [[ped_event(10 * i) for i in range(6)]]
    write_acquisition(root / "plain", params, events)
    write_acquisition(root / "calibrated", params, events)
    table = [[[0.25 * (c + 1) + 8 * w + s / 2 for s in range(PED_SAMPLES)] for w in range(PED_WINDOWS)]
             for c in range(PED_CHANNELS)]
    (root / "calibrated" / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": table})))
    return root


@pytest.mark.parametrize("query, acquisition, index, channels, pedestals", [
    ("acquisition=plain&index=3&channels=0,2", "plain", 3, [0, 2], None),
    ("acquisition=plain&index=0", "plain", 0, [0, 1, 2, 3], None),
    ("acquisition=calibrated&index=5&channels=3&pedestals=1", "calibrated", 5, [3], True),
    ("acquisition=plain&index=2&channels=1&pedestals=1", "plain", 2, [1], False),
], ids=["channels", "all-channels", "pedestals", "no-pedestals"])
def test_waveform_shows_the_event_and_channels_named_in_the_address(
        server_url, stored, render, query, acquisition, index, channels, pedestals):
    dom = Dom(render(f"{server_url}/?{query}"))
    shown = plotted(dom)

    assert dom.attrs["waveform-section"]["data-following"] == "no"
    assert shown["error"] is None and shown["following"] is False
    assert (shown["acquisition"], shown["index"], shown["event_count"]) == (acquisition, index, 6)
    assert [t["channel"] for t in shown["channels"]] == channels
    acq = tarnstore.Acquisition(str(stored / acquisition))
    if pedestals:
        values = acq.arrays(index, index + 1, pedestals_correction=True)["samples"][0]
    else:
        values = [acq[index]["data"][c] for c in range(PED_CHANNELS)]
    times = acq[index]["time"]
    for trace in shown["channels"]:
        c = trace["channel"]
        assert [p[0] for p in trace["points"]] == times[c]
        assert [p[1] for p in trace["points"]] == [float(v) for v in values[c][:len(times[c])]]
    # The toggles show every channel with data; only the named ones are ticked.
    for c in range(PED_CHANNELS):
        assert dom.attrs[f"channel-toggle-{c}"]["data-shown"] == ("yes" if c in channels else "no"), c
    caption = dom.text("waveform-caption")
    assert f"index {index} of 6 events" in caption and "fixed" in caption
    assert shown["pedestals_applied"] is bool(pedestals)
    if pedestals is False:
        assert "no pedestals in this acquisition" in caption


@pytest.mark.parametrize("query", ["acquisition=missing&index=0", "acquisition=plain&index=6"],
                         ids=["no-such-acquisition", "index-past-the-end"])
def test_waveform_says_what_the_server_refused(server_url, stored, render, query):
    expected = requests.get(f"{server_url}/acq/event/parsed?{query}", timeout=10)
    assert 400 <= expected.status_code < 500
    dom = Dom(render(f"{server_url}/?{query}"))
    shown = plotted(dom)
    assert shown["channels"] == []
    assert shown["error"].startswith(expected.json()["message"])
    assert dom.text("waveform-message") == shown["error"]


def test_a_lost_board_link_is_shown_above_everything_until_it_is_back(server_url, render):
    """A board whose host refuses the server's datagrams: the banner names the reason and
    when it began; once the board's data arrives the banner goes."""
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    api(server_url, "PUT", "/connection/udp", params={"board": f"127.0.0.1:{port}", "receiver": "127.0.0.1:0"})
    api(server_url, "PUT", "/board/raw", json={"packages": ["ae000000"]})
    wait_until(lambda: recording(server_url)["link_state"] == "lost", what="the link was not lost")
    since = recording(server_url)["link_since"]
    dom = Dom(render(server_url + "/", budget_ms=3000))
    assert "hidden" not in dom.attrs["link-banner"]
    assert dom.text("link-banner") == f"board link lost: Connection refused, since {since}; reopening"
    rows = loss_rows(render(server_url + "/", budget_ms=3000))
    assert rows["link_losses"][0] == "1" and rows["link_losses"][2]

    receiver = requests.get(server_url + "/connection/info", timeout=10).json()["connection_info"]["receiver_port"]
    with BoardSim("--board", f"127.0.0.1:{port}", "--receiver", f"127.0.0.1:{receiver}", "--start",
                  "--rate", "1", "--events", "5", "--exit-when-done") as sim:
        sim.wait(timeout=10)
    wait_until(lambda: recording(server_url)["link_state"] == "up", what="the link did not come back")
    dom = Dom(render(server_url + "/", budget_ms=3000))
    assert "hidden" in dom.attrs["link-banner"]
