"""The status page and the interactive API page, as a headless browser renders them.

Each render is one run of Chromium that loads the page, lets its scripts run for a while
(timers advance in virtual time, so a few refresh cycles take a fraction of that in real
time) and prints the resulting DOM. Chromium's own traffic to other hosts goes to a proxy
address that refuses connections, so nothing leaves the machine.
"""

import html.parser
import json
import os
import re
import shutil
import socket
import subprocess
import time
import uuid
from urllib.parse import urlsplit

import pytest
import requests

from devtools import Browser
from front_server import front_server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

METADATA = "params:\n  model: test\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"

DEBUG_SECTIONS = ["server-section", "process-section", "system-section", "processor-section",
                  "storage-section", "network-section"]
RATE = re.compile(r"^\d+\.\d\d (bps|Kbps|Mbps|Gbps)$")


class Dom(html.parser.HTMLParser):
    """Text and attributes of every element that has an id, plus every element loaded
    from a URL (scripts, style sheets, images, frames)."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
            "source", "track", "wbr"}
    LOADS = {"script": "src", "link": "href", "img": "src", "iframe": "src",
             "source": "src", "embed": "src", "object": "data"}

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.attrs = {}
        self.texts = {}
        self.loaded = []
        self.title = ""
        self._open = []  # (tag, id or None)
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in self.LOADS and attrs.get(self.LOADS[tag]):
            self.loaded.append(attrs[self.LOADS[tag]])
        if tag in self.VOID:
            return
        element_id = attrs.get("id")
        if element_id is not None:
            self.attrs[element_id] = attrs
            self.texts[element_id] = ""
        self._open.append((tag, element_id))

    def handle_endtag(self, tag):
        while self._open:
            if self._open.pop()[0] == tag:
                break

    def handle_data(self, data):
        for _tag, element_id in self._open:
            if element_id is not None:
                self.texts[element_id] += data
        if self._open and self._open[-1][0] == "title":
            self.title += data

    def text(self, element_id):
        return " ".join(self.texts[element_id].split())


def plain(fragment):
    return " ".join(re.sub(r"<[^>]+>", "", fragment).split())


def table_rows(markup, tbody_id):
    body = re.search(r'<tbody id="%s">(.*?)</tbody>' % re.escape(tbody_id), markup, re.S)
    assert body, tbody_id
    return [[plain(cell) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
            for row in re.findall(r"<tr>(.*?)</tr>", body.group(1), re.S)]


def recording_rows(markup):
    """The counter rows of the recording section: label -> (value, whether marked as a loss)."""
    body = re.search(r'<tbody id="recording-rows">(.*?)</tbody>', markup, re.S)
    assert body
    rows = {}
    for attrs, row in re.findall(r"<tr([^>]*)>(.*?)</tr>", body.group(1), re.S):
        cells = [plain(cell) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
        rows[cells[0]] = (cells[1], 'data-lost="yes"' in attrs)
    return rows


def definitions(markup, dl_id):
    listing = re.search(r'<dl id="%s">(.*?)</dl>' % re.escape(dl_id), markup, re.S)
    assert listing, dl_id
    return {plain(label): plain(value) for label, value in
            re.findall(r"<dt>(.*?)</dt>\s*<dd>(.*?)</dd>", listing.group(1), re.S)}


def off_site(url, origin):
    parts = urlsplit(url)
    if not parts.scheme and not parts.netloc:
        return False
    return f"{parts.scheme}://{parts.netloc}" != origin


@pytest.fixture(scope="module")
def chromium():
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    return CHROMIUM


@pytest.fixture(scope="module")
def dead_proxy():
    # Bound but never listening: every connection to it is refused at once.
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    yield f"127.0.0.1:{sock.getsockname()[1]}"
    sock.close()


@pytest.fixture
def render(chromium, dead_proxy, tmp_path):
    def run(url, budget_ms=3500, extra_args=()):
        result = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--no-first-run", "--disable-default-apps",
             f"--proxy-server={dead_proxy}", f"--user-data-dir={tmp_path / 'profile'}",
             *extra_args, f"--virtual-time-budget={budget_ms}", "--dump-dom", url],
            capture_output=True, text=True, timeout=90)
        assert result.returncode == 0, result.stderr[-2000:]
        assert "<html" in result.stdout, result.stderr[-2000:]
        return result.stdout
    return run


@pytest.fixture
def live_url(server_url):
    """The server's URL, checked to serve every endpoint the status page reads."""
    missing = [path for path in ("/server/debug-info", "/connection/info", "/acq/list",
                                 "/acq/output", "/acq/show")
               if requests.get(server_url + path, timeout=10).status_code == 404]
    assert not missing, missing
    return server_url


def api(server_url, method, path, **kwargs):
    response = requests.request(method, server_url + path, timeout=10, **kwargs)
    assert response.status_code == 200, (path, response.status_code, response.text)
    return response


def format_size(size):
    units = ["B", "KB", "MB", "GB"]
    i = 0
    while size >= 1000 and i < len(units) - 1:
        size /= 1000
        i += 1
    return f"{size:.2f} {units[i]}"


def test_pages_load_everything_from_the_server_itself(server_url, render):
    status = api(server_url, "GET", "/")
    assert status.headers["Content-Type"] == "text/html; charset=utf-8"
    assert api(server_url, "GET", "/index.html").content == status.content
    index = api(server_url, "GET", "/api")
    assert index.headers["Content-Type"].startswith("text/html")
    for alias in ("/api/", "/api/index.html"):
        assert api(server_url, "GET", alias).content == index.content

    # Both documents name no other host at all: no script, style, font or data source.
    for source in (status.text, index.text):
        assert not re.search(r"https?:|@import|url\(", source)
    assert Dom(status.text).loaded == []
    assert sorted(Dom(index.text).loaded) == [
        "/api/favicon-16x16.png", "/api/favicon-32x32.png",
        "/api/swagger-ui-bundle.js", "/api/swagger-ui.css"]

    # Nor do the documents that their scripts build.
    for path, budget_ms in (("/", 3500), ("/api", 5000)):
        loaded = Dom(render(server_url + path, budget_ms)).loaded
        assert [u for u in loaded if off_site(u, server_url)] == [], path
        for u in loaded:
            assert requests.get(server_url + urlsplit(u).path, timeout=10).status_code == 200, u


def test_api_assets_are_the_packaged_files(server_url):
    bundle = pytest.importorskip("swagger_ui_bundle")
    for name, content_type in [("swagger-ui-bundle.js", "javascript"), ("swagger-ui.css", "text/css"),
                               ("favicon-16x16.png", "image/png"), ("favicon-32x32.png", "image/png")]:
        response = api(server_url, "GET", "/api/" + name)
        assert content_type in response.headers["Content-Type"], name
        assert response.content == (bundle.swagger_ui_path / name).read_bytes(), name
    # Source maps and the unused files of the distribution are left out.
    for name in ("swagger-ui-bundle.js.map", "oauth2-redirect.html", "index.css"):
        assert requests.get(f"{server_url}/api/{name}", timeout=10).status_code == 404, name


def test_api_page_shows_every_operation(server_url, render):
    document = api(server_url, "GET", "/openapi.json").json()
    expected = {f"operations-{op['tags'][0]}-{op['operationId']}"
                for methods in document["paths"].values() for op in methods.values()}
    assert expected

    dom = Dom(render(server_url + "/api", budget_ms=5000))
    shown = {i for i in dom.attrs if i.startswith("operations-") and not i.startswith("operations-tag-")}
    assert shown == expected
    headings = {i[len("operations-tag-"):] for i in dom.attrs if i.startswith("operations-tag-")}
    assert headings == {op_id.split("-")[1] for op_id in expected}
    markup = "".join(dom.texts.values())
    assert document["info"]["title"] in markup
    # The base layout has no top bar (no field for loading another document).
    assert not any("topbar" in (attrs.get("class") or "") for attrs in dom.attrs.values())


def test_status_page_shows_the_live_server(live_url, render):
    server_url = live_url  # every endpoint below is served
    markup = render(server_url + "/")
    info = api(server_url, "GET", "/server/debug-info").json()
    system = info["system"]
    dom = Dom(markup)

    assert dom.title == "Tarn Hardware Server - Debug Panel"
    for section in DEBUG_SECTIONS + ["connection-section"]:
        assert dom.attrs[section].get("data-state") == "ok", section
    assert dom.text("acq-dir") == info["working_dir"]
    assert dom.text("system-host") == (system["host_name"] or "-")
    assert dom.text("system-os-name") == (system["name"] or "-")
    assert dom.text("process-name") == system["process"]["name"]
    assert int(dom.attrs["server-uptime"]["data-seconds"]) <= system["process"]["run_time"]
    assert re.search(r"\d+ seconds?$", dom.text("server-uptime")), dom.text("server-uptime")
    assert dom.text("cpu-cores") == str(len(system["cpus"]))
    assert len(table_rows(markup, "cpu-rows")) == len(system["cpus"])
    assert [r[0] for r in table_rows(markup, "network-rows")] == (list(system["networks"]) or ["none"])
    assert [r[0] for r in table_rows(markup, "disk-rows")] == ([d["name"] for d in system["disks"]] or ["none"])
    # Rates need two samples: they show only once the page has refreshed.
    assert RATE.match(dom.text("process-read-rate")), dom.text("process-read-rate")
    assert RATE.match(dom.text("process-write-rate")), dom.text("process-write-rate")
    for row in table_rows(markup, "network-rows"):
        assert RATE.match(row[1]) and RATE.match(row[2]), row

    connection = api(server_url, "GET", "/connection/info").json()
    assert dom.text("connection-status") == ("Connected" if connection["connected"] else "Disconnected")
    output = api(server_url, "GET", "/acq/output").json()["name"]
    assert dom.text("acq-current") == (output or "(None)")
    names = api(server_url, "GET", "/acq/list").json()["acquisitions"]
    assert dom.text("acq-count") == str(len(names))

    # Nothing recorded, nothing lost: the recording section is there and calm.
    assert dom.attrs["recording-section"]["data-state"] == "ok"
    assert dom.attrs["recording-section"]["data-loss"] == "no"
    assert dom.text("recording-output") == "(None)"
    assert dom.text("recording-loss") == "none"
    assert dom.text("recording-last-error") == "-"
    rows = recording_rows(markup)
    assert rows["Events written"] == ("0", False)
    assert rows["Writer events dropped"] == ("0", False)
    assert dom.text("recording-model") == "(None)"
    # A row per counter that has a value (figures of an output or link that is not there
    # are null).
    assert set(rows) == {k[0].upper() + k[1:].replace("_", " ") for k, v in info["recording"].items()
                         if k not in ("output", "model", "model_known", "last_writer_error",
                                      "monotonic_ms", "output_chunk", "disk_free_bytes", "disk_low")
                         and v is not None}
    # The disk warning shows exactly while the server finds the disk nearly full.
    assert ("hidden" in dom.attrs["recording-disk"]) == (not info["recording"]["disk_low"])


def test_status_page_follows_the_server(live_url, render):
    server_url = live_url  # every endpoint below is served
    before = Dom(render(server_url + "/"))
    name = f"page-test-{uuid.uuid4().hex[:8]}"
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    board_port = board.getsockname()[1]
    try:
        api(server_url, "POST", "/acq", params={"name": name}, json={"metadata": METADATA})
        api(server_url, "PUT", "/acq/output", params={"name": name})
        api(server_url, "PUT", "/connection/udp",
            params={"board": f"127.0.0.1:{board_port}", "receiver": "127.0.0.1:0"})
        # The process's up time is counted in whole seconds.
        deadline = time.monotonic() + 5
        start = int(before.attrs["server-uptime"]["data-seconds"])
        while api(server_url, "GET", "/server/debug-info").json()["system"]["process"]["run_time"] <= start:
            assert time.monotonic() < deadline
            time.sleep(0.2)

        markup = render(server_url + "/")
        after = Dom(markup)
        names = api(server_url, "GET", "/acq/list").json()["acquisitions"]
        sizes = [api(server_url, "GET", "/acq/show", params={"name": n, "total_size": "true"}).json()["total_size"]
                 for n in names]
    finally:
        requests.put(server_url + "/connection/disconnect", timeout=10)
        requests.put(server_url + "/acq/output", timeout=10)
        requests.delete(server_url + "/acq", params={"name": name}, timeout=10)
        board.close()

    assert int(after.attrs["server-uptime"]["data-seconds"]) > start
    assert after.text("acq-current") == name
    assert after.text("acq-count") == str(len(names))
    assert name in names
    assert int(after.text("acq-count")) == int(before.text("acq-count")) + 1
    assert after.text("acq-total-size") == format_size(sum(sizes))

    assert after.text("connection-status") == "Connected"
    fields = definitions(markup, "connection-fields")
    assert fields["Connection Type"] == "UDP"
    assert fields["Board IP"] == "127.0.0.1"
    assert fields["Board Port"] == str(board_port)
    assert fields["Receiver IP"] == "127.0.0.1"
    assert int(fields["Receiver Port"]) > 0
    assert "Serial Number" not in fields and "Speed" not in fields


def test_status_page_refreshes_from_the_endpoints_served_now(server_url, render):
    """Whatever the build serves, the sections of served endpoints show live data and the
    others their empty state; a second load follows a change of the link."""
    served = {path: requests.get(server_url + path, timeout=10).status_code != 404
              for path in ("/server/debug-info", "/connection/info", "/acq/list")}
    assert served["/server/debug-info"] and served["/connection/info"]
    before = Dom(render(server_url + "/"))
    for section in DEBUG_SECTIONS + ["connection-section"]:
        assert before.attrs[section].get("data-state") == "ok", section
    # Rates need two samples taken a refresh apart.
    assert RATE.match(before.text("process-read-rate")), before.text("process-read-rate")
    assert before.text("connection-status") == "Disconnected"
    if not served["/acq/list"]:
        assert before.text("acq-count") == "unavailable"
        assert before.text("acq-total-size") == "-"

    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    try:
        api(server_url, "PUT", "/connection/udp",
            params={"board": f"127.0.0.1:{board.getsockname()[1]}", "receiver": "127.0.0.1:0"})
        start = int(before.attrs["server-uptime"]["data-seconds"])
        deadline = time.monotonic() + 5
        while api(server_url, "GET", "/server/debug-info").json()["system"]["process"]["run_time"] <= start:
            assert time.monotonic() < deadline
            time.sleep(0.2)
        after = Dom(render(server_url + "/"))
    finally:
        requests.put(server_url + "/connection/disconnect", timeout=10)
        board.close()
    assert after.text("connection-status") == "Connected"
    assert int(after.attrs["server-uptime"]["data-seconds"]) > start


@pytest.fixture
def front(live_url):
    """A stand-in for the server that passes GET requests on to it, except for the paths
    in `broken`, which it answers with the given status and body itself."""
    broken = {}

    def answer(path):
        own = broken.get(urlsplit(path).path)
        return None if own is None else (own[0], own[1], "application/json")

    with front_server(live_url, answer) as url:
        yield broken, url


@pytest.mark.parametrize("broken, debug_ok, connection_ok, acquisitions_ok", [
    ({"/server/debug-info": (500, b"{}"), "/connection/info": (404, b"")}, False, False, True),
    ({"/server/debug-info": (200, b"null")}, False, True, True),
    ({"/acq/list": (404, b""), "/acq/output": (503, b"")}, True, True, False),
])
def test_status_page_survives_failing_endpoints(live_url, front, render,
                                                broken, debug_ok, connection_ok, acquisitions_ok):
    failures, url = front
    failures.update(broken)
    markup = render(url + "/")
    dom = Dom(markup)

    for section in DEBUG_SECTIONS:
        assert dom.attrs[section]["data-state"] == ("ok" if debug_ok else "unavailable"), section
    if debug_ok:
        assert dom.text("system-host") != "-" and RATE.match(dom.text("process-read-rate"))
    else:
        for value in ("server-uptime", "acq-dir", "process-name", "system-host", "cpu-cores"):
            assert dom.text(value) == "-", value
        for table in ("cpu-rows", "disk-rows", "network-rows"):
            assert table_rows(markup, table) == [["unavailable"]], table

    connection = dom.text("connection-status")
    assert (connection in ("Connected", "Disconnected")) if connection_ok else connection == "unavailable"

    names = api(live_url, "GET", "/acq/list").json()["acquisitions"]
    if acquisitions_ok:
        assert dom.text("acq-count") == str(len(names))
        assert dom.text("acq-current") != "unavailable"
        assert dom.text("acq-total-size") != "-"
    else:
        assert dom.text("acq-count") == "unavailable"
        assert dom.text("acq-current") == "unavailable"
        assert dom.text("acq-total-size") == "-"


def test_status_page_highlights_a_recording_that_lost_data(live_url, front, render):
    failures, url = front
    info = api(live_url, "GET", "/server/debug-info").json()
    recording = dict(info["recording"], output="run7", events_written=1234, event_bytes_written=2_500_000,
                     writer_errors=2, writer_events_dropped=17, kernel_drops=3, kernel_drops_total=7,
                     last_writer_error="2024-05-01 12:00:00 UTC: Failed to open next chunk file: ChunkExists")
    # A counter the page does not know yet is shown and judged by its name all the same.
    recording["some_events_dropped"] = 5
    failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=recording)).encode())
    markup = render(url + "/")
    dom = Dom(markup)

    assert dom.attrs["recording-section"]["data-state"] == "ok"
    assert dom.attrs["recording-section"]["data-loss"] == "yes"
    assert dom.text("recording-output") == "run7"
    assert dom.text("recording-last-error") == recording["last_writer_error"]
    assert dom.text("recording-loss") == ("Kernel drops: 3; Kernel drops total: 7; Writer errors: 2; "
                                          "Writer events dropped: 17; Some events dropped: 5")
    rows = recording_rows(markup)
    assert rows["Events written"] == ("1,234", False)
    assert rows["Event bytes written"] == ("2.50 MB (2,500,000)", False)
    assert rows["Writer errors"] == ("2", True)
    assert rows["Writer events dropped"] == ("17", True)
    assert rows["Some events dropped"] == ("5", True)
    assert rows["Kernel drops"] == ("3", True)
    # Loss counters that stayed at zero are not marked.
    assert all(not lost for label, (value, lost) in rows.items() if value == "0")
    assert "hidden" in dom.attrs["recording-disk"]


def test_status_page_warns_while_the_disk_is_nearly_full(live_url, front, render):
    failures, url = front
    info = api(live_url, "GET", "/server/debug-info").json()
    for free, shown in [(734_003_200, "734.00 MB free"), (None, "free space unknown")]:
        recording = dict(info["recording"], disk_low=True, disk_free_bytes=free)
        failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=recording)).encode())
        markup = render(url + "/")
        dom = Dom(markup)
        assert "hidden" not in dom.attrs["recording-disk"]
        assert dom.text("recording-disk") == f"The output's disk is nearly full: {shown}; recording stops when it is full."
        assert "Disk free bytes" not in recording_rows(markup)  # a figure, not a counter
    failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=dict(
        info["recording"], disk_low=False, disk_free_bytes=50_000_000_000))).encode())
    dom = Dom(render(url + "/"))
    assert "hidden" in dom.attrs["recording-disk"] and dom.text("recording-disk") == ""


def test_status_page_says_when_the_board_model_is_unknown(live_url, front, render):
    failures, url = front
    info = api(live_url, "GET", "/server/debug-info").json()
    known = [m["model"] for m in api(live_url, "GET", "/server/models").json()]

    failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=dict(
        info["recording"], model="board x", model_known=False))).encode())
    dom = Dom(render(url + "/"))
    assert dom.attrs["recording-model"]["data-known"] == "no"
    assert dom.text("recording-model") == (
        '"board x": unknown model, its events cannot be parsed. Known models: ' + ", ".join(known))

    failures["/server/debug-info"] = (200, json.dumps(dict(info, recording=dict(
        info["recording"], model="hestra", model_known=True))).encode())
    dom = Dom(render(url + "/"))
    assert (dom.text("recording-model"), dom.attrs["recording-model"]["data-known"]) == ("hestra", "yes")
    rows = recording_rows(render(url + "/"))
    assert "Model" not in rows and "Model known" not in rows


def test_status_page_shows_a_serial_link(live_url, render):
    master, slave = os.openpty()
    port = os.ttyname(slave)
    try:
        api(live_url, "PUT", "/connection/serial", params={"port": port, "baud_rate": 57600})
        api(live_url, "PUT", "/connection/serial", params={"rts_cts": 1})
        markup = render(live_url + "/")
    finally:
        requests.put(live_url + "/connection/disconnect", timeout=10)
        os.close(slave)
        os.close(master)
    assert definitions(markup, "connection-fields") == {
        "Status": "Connected", "Connection Type": "SERIAL", "Serial Port": port,
        "Speed": "57,600 bps", "RTS/CTS": "On"}


# Descriptions of the device links no test machine has, as /connection/info gives them.
DEVICE_LINKS = [
    ("d2xx", {"serial_number": "FT12AB", "com_port": None, "baud_rate": 1000000, "rts_cts": False},
     {"Serial Number": "FT12AB", "Speed": "1,000,000 bps", "RTS/CTS": "Off"}),
    ("d2xx", {"serial_number": "FT12AB", "com_port": 3, "baud_rate": 9600, "rts_cts": True},
     {"Serial Number": "FT12AB", "COM Port": "3", "Speed": "9,600 bps", "RTS/CTS": "On"}),
    ("d3xx", {"serial_number": "FT6XYZ", "description": "FTDI SuperSpeed-FIFO Bridge"},
     {"Serial Number": "FT6XYZ", "Description": "FTDI SuperSpeed-FIFO Bridge"}),
]


@pytest.mark.parametrize("kind, described, rows", DEVICE_LINKS, ids=["d2xx", "d2xx-com-port", "d3xx"])
def test_status_page_shows_the_settings_of_device_links(front, render, kind, described, rows):
    failures, url = front
    body = {"connected": True, "connection_type": kind, "connection_info": described}
    failures["/connection/info"] = (200, json.dumps(body).encode())
    markup = render(url + "/")
    assert definitions(markup, "connection-fields") == {
        "Status": "Connected", "Connection Type": kind.upper(), **rows}


# ------------------------------------------------- requests of the pages and of other sites


@pytest.fixture
def browser(chromium, dead_proxy, tmp_path):
    with Browser(chromium, str(tmp_path / "devtools-profile"),
                 (f"--proxy-server={dead_proxy}",)) as instance:
        yield instance


def wait_in_page(browser, session, condition, timeout_ms=10000):
    """Waits in the page until the script expression `condition` holds."""
    return browser.evaluate(session, f"""new Promise((done, fail) => {{
        const until = Date.now() + {timeout_ms};
        const look = () => ({condition}) ? done(true)
            : Date.now() > until ? fail(new Error("timed out: {condition}")) : setTimeout(look, 50);
        look();
    }})""")


def test_the_pages_requests_succeed_from_the_servers_own_origin(server_url, browser):
    api(server_url, "POST", "/acq", params={"name": "doomed"}, json={"metadata": METADATA})
    status = browser.open(server_url + "/")
    wait_in_page(browser, status, "document.getElementById('acq-count').textContent === '1' && "
                 "document.getElementById('connection-section').dataset.state === 'ok'")

    # The page the user tries operations from: its own requests carry the browser's
    # Origin and Sec-Fetch-Site headers, as Swagger UI's "Execute" does.
    page = browser.open(server_url + "/api")
    wait_in_page(browser, page, "document.querySelectorAll('.opblock').length > 0")
    statuses = browser.evaluate(page, """(async () => {
        const json = { "Content-Type": "application/json" };
        const body = JSON.stringify({ metadata: %s });
        return [
            (await fetch("/acq?name=from-page", { method: "POST", headers: json, body })).status,
            (await fetch("/acq/output?name=from-page", { method: "PUT" })).status,
            (await fetch("/acq?name=doomed", { method: "DELETE" })).status,
            (await fetch("/board/raw?commands=00")).status,
        ];
    })()""" % json.dumps(METADATA))
    assert statuses[:3] == [200, 200, 200]
    assert statuses[3] not in (403, 421)  # served: the handler refuses it, no board is connected
    assert api(server_url, "GET", "/acq/list").json()["acquisitions"] == ["from-page"]
    assert api(server_url, "GET", "/acq/output").json() == {"name": "from-page"}

    # Every document, asset and data request of both pages reached its handler (a 409 of
    # /acq/event/parsed, with no output yet, or the 404 of a favicon are the handlers' own).
    received = {session: dict((urlsplit(url).path, code) for url, code in browser.responses(session))
                for session in (status, page)}
    for path in ("/", "/server/debug-info", "/connection/info", "/acq/list", "/acq/output"):
        assert received[status].get(path) == 200, (path, received[status])
    for path in ("/api", "/api/swagger-ui-bundle.js", "/openapi.json", "/acq", "/acq/output"):
        assert received[page].get(path) == 200, (path, received[page])
    for codes in received.values():
        assert not {403, 421} & set(codes.values()), codes


def test_a_page_of_another_site_cannot_command_the_server(server_url, browser):
    api(server_url, "POST", "/acq", params={"name": "kept"}, json={"metadata": METADATA})
    # Requests a page may send anywhere without asking: no-cors GET and POST.
    with front_server(server_url, lambda path: (200, b"<html><body>elsewhere</body></html>", "text/html")) as other:
        session = browser.open(other + "/")
        browser.evaluate(session, """(async () => {
            for (const request of [
                ["%(url)s/board/raw?commands=00", { mode: "no-cors" }],
                ["%(url)s/acq?name=planted", { mode: "no-cors", method: "POST", body: "{}",
                                              headers: { "Content-Type": "text/plain" } }],
                ["%(url)s/acq/list", { mode: "no-cors" }],
            ]) await fetch(...request);
        })()""" % {"url": server_url})
        received = {urlsplit(url).path: code for url, code in browser.responses(session)
                    if url.startswith(server_url)}
    assert received == {"/board/raw": 403, "/acq": 403, "/acq/list": 200}
    assert api(server_url, "GET", "/acq/list").json()["acquisitions"] == ["kept"]


def test_a_name_rebound_to_the_server_shows_nothing(server, server_url, render):
    port = server.address[1]
    markup = render(f"http://rebound.test:{port}/", extra_args=(
        "--host-resolver-rules=MAP rebound.test 127.0.0.1", "--proxy-bypass-list=rebound.test"))
    assert "the Host header does not name this server" in markup
    assert 'id="server-section"' not in markup
    assert 'id="server-section"' in render(server_url + "/")
