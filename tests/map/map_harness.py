"""What the map's browser tests share: the processes they start (gps-host, gps-map), NMEA
sentences of their own, headless Chromium through Selenium, and reading the page in one script
per look (the page redraws between two WebDriver calls, so an element found by one may be gone
by the next; a script runs between two frames, so all it returns belongs to one rendering)."""
import calendar
import copy
import importlib.util
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
R = 6371008.8  # mean earth radius, metres (gps-map's distances use it too)


def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_until(what, pred, timeout=30.0, interval=0.05):
    """pred() until it returns something true; its last exception or value goes in the failure."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            v = pred()
            if v:
                return v
            last = v
        except Exception as e:  # not there yet
            last = e
        time.sleep(interval)
    fail("timed out waiting for %s (last: %r)" % (what, last))


def missing_browser():
    """Why the browser tests cannot run here, or None."""
    if importlib.util.find_spec("selenium") is None:
        return "python3-selenium is not installed (scripts/setup.sh installs it)"
    if not (shutil.which("chromium") or shutil.which("chromium-browser")) or not shutil.which("chromedriver"):
        return "chromium or chromium-driver is not installed (scripts/setup.sh installs them)"
    return None


def nmea(body):
    cs = 0
    for ch in body.encode():
        cs ^= ch
    return "$%s*%02X\r\n" % (body, cs)


def rmc(t, lat, lon, knots, course, date="010524"):
    """An RMC sentence for signed degrees at hhmmss t; the event's values come back with it (the
    minutes with four decimals, as a receiver sends them, so the degrees are what the module
    computes from them)."""
    def dm(v, width):
        a = abs(v)
        d = int(a)
        m = round((a - d) * 60, 4)
        return "%0*d%07.4f" % (width, d, m), d + m / 60
    lat_t, lat_v = dm(lat, 2)
    lon_t, lon_v = dm(lon, 3)
    body = "GPRMC,%s.00,A,%s,%s,%s,%s,%.1f,%.1f,%s,,,A" % (
        t, lat_t, "N" if lat >= 0 else "S", lon_t, "E" if lon >= 0 else "W", knots, course, date)
    when = "20%s-%s-%s %s:%s:%s" % (date[4:6], date[2:4], date[0:2], t[0:2], t[2:4], t[4:6])
    epoch = calendar.timegm((2000 + int(date[4:6]), int(date[2:4]), int(date[0:2]),
                             int(t[0:2]), int(t[2:4]), int(t[4:6]), 0, 0, 0))
    return nmea(body), {"lat": round(lat_v if lat >= 0 else -lat_v, 6), "lon": round(lon_v if lon >= 0 else -lon_v, 6),
                        "knots": knots, "course": course, "time": when, "epoch": epoch}


def haversine(a, b):
    """Great-circle metres between two (lat, lon) in degrees."""
    la1, lo1, la2, lo2 = map(math.radians, (a[0], a[1], b[0], b[1]))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * R * math.asin(math.sqrt(h))


def mercator_px(lat, lon, zoom):
    """Web Mercator pixel coordinates of a point at a zoom (256-pixel tiles), as any slippy map."""
    s = 256 * 2 ** zoom
    y = math.log(math.tan(math.pi / 4 + math.radians(lat) / 2))
    return (lon + 180) / 360 * s, (1 - y / math.pi) / 2 * s


class Proc:
    """A process whose standard output lines (stdout=PIPE) and standard error can be waited for."""

    def __init__(self, argv, log_path, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, preexec_fn=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.p = subprocess.Popen(argv, stdout=stdout, stderr=self.log, stdin=stdin, preexec_fn=preexec_fn)
        self.lines = []
        self.cv = threading.Condition()
        if stdout == subprocess.PIPE:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cv.notify_all()

    def wait_line(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    fail("no such line from %s; got %r" % (self.p.args[0], self.lines))
                self.cv.wait(min(left, 0.2))

    def err_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()
        return self.p.returncode


class Stack:
    """gps-host with listening recorders (fed by the test) and gps-map on its control socket."""

    def __init__(self, build_dir, tmp, ids, patrols=(), map_args=()):
        self.bin_host = os.path.join(build_dir, "host", "gps-host")
        self.bin_map = os.path.join(build_dir, "tools", "map", "gps-map")
        self.tmp = tmp
        self.ids = list(ids)
        self.procs = []
        self.work = os.path.join(tmp, "work")
        os.makedirs(os.path.join(self.work, "var", "platform"))
        # No uploads: with no platform link the module would post to the default URL, someone's port.
        with open(os.path.join(self.work, "var", "platform", "gps_config.json"), "w") as f:
            json.dump({"url": "disabled://no-upload", "interval": 0}, f)
        with open(os.path.join(self.work, "gps_patrol_config.json"), "w") as f:
            json.dump({"patrolHosts": [{"devId": i, "supervisorTime": 5, "supervisorScope": 1000, "driftSpeed": 0}
                                       for i in patrols]}, f)
        self.ctl = os.path.join(tmp, "ctl", "ctl.sock")
        self.ready = os.path.join(tmp, "ready.json")
        self.hosts = 0
        self.host, self.status = self.start_host()
        self.gmap = Proc([self.bin_map, "--ctl-socket", self.ctl, "--listen", "127.0.0.1:0"] + list(map_args),
                         os.path.join(tmp, "gps-map.err"), stdout=subprocess.PIPE)
        self.procs.append(self.gmap)
        self.url = json.loads(self.gmap.wait_line(lambda l: "listening" in l, 30))["listening"]
        self.feeds = {}

    def start_host(self):
        self.hosts += 1
        n = self.hosts
        if os.path.exists(self.ready):
            os.remove(self.ready)
        config = {"listen": "127.0.0.1:0", "workdir": self.work, "ctl_socket": self.ctl,
                  "ready_file": self.ready, "log": {"file": os.path.join(self.tmp, "gps-host-%d.log" % n)},
                  "recorders": [{"id": i, "source": "listen:127.0.0.1:0"} for i in self.ids]}
        path = os.path.join(self.tmp, "host-%d.json" % n)
        with open(path, "w") as f:
            json.dump(config, f)
        h = Proc([self.bin_host, "--config", path], os.path.join(self.tmp, "gps-host-%d.err" % n))
        self.procs.append(h)
        st = wait_until("the host's ready file", lambda: json.load(open(self.ready)), 30)
        return h, st

    def feed(self, i, text):
        if i not in self.feeds:
            addr, p = self.status["recorders"][i]["endpoint"].rsplit(":", 1)
            self.feeds[i] = socket.create_connection((addr, int(p)), 10)
        self.feeds[i].sendall(text.encode())

    def close_feeds(self):
        for f in self.feeds.values():
            f.close()
        self.feeds = {}

    def get(self, path):
        """(status, headers, body) of a GET to gps-map."""
        try:
            with urllib.request.urlopen(self.url + path, timeout=20) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def stop(self):
        self.close_feeds()
        codes = {}
        for p in reversed(self.procs):
            codes[os.path.basename(p.p.args[0])] = p.stop()
        return codes

    def logs(self):
        for name in sorted(os.listdir(self.tmp)):
            if name.endswith((".err", ".log")):
                print("--- %s (end)" % name)
                print(open(os.path.join(self.tmp, name), errors="replace").read()[-3000:])


def browser(scratch, window="1280,800", reach=()):
    """Headless Chromium that can reach 127.0.0.1 and the addresses in reach, and no name."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for a in ["--headless=new", "--disable-gpu", "--window-size=" + window, "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
              "--no-default-browser-check",
              # A name or address the page asked for would not resolve, but for those the test serves.
              "--host-resolver-rules=MAP * ~NOTFOUND, " + ", ".join("EXCLUDE " + a for a in ("127.0.0.1",) + tuple(reach))]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    o.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    # Chromium's own temporary files go into the test's folder and away with it.
    env = dict(os.environ, TMPDIR=scratch)
    # A browser that could not be started (seen once in 20 runs on two loaded cores: chromedriver
    # closed the connection of the session's creation) is started once more, in a profile of its
    # own, and the first attempt's log is printed; the page is not touched before a session exists.
    for attempt in (1, 2):
        profile = os.path.join(scratch, "profile-%d" % attempt)
        log = os.path.join(scratch, "chromedriver-%d.log" % attempt)
        opts = copy.deepcopy(o)
        opts.add_argument("--user-data-dir=" + profile)
        try:
            driver = webdriver.Chrome(service=Service(shutil.which("chromedriver"), env=env, log_path=log), options=opts)
            break
        except Exception as e:
            if attempt == 2:
                raise
            print("the browser did not start (%r); its driver's log:" % e)
            with open(log, errors="replace") as f:
                print(f.read()[-3000:])
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


# The page as drawn, in one script: markers (their glyph's centre on the screen), clusters, the
# table's rows, the link, the map's view, the replay's markers and figures.
PAGE_STATE = r"""
const g = window.gpsMap;
const box = e => { const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2, w: r.width, h: r.height}; };
const text = e => e ? e.textContent.trim() : null;
const mapBox = document.getElementById("map").getBoundingClientRect();
const markers = {}, replay = {};
for (const m of document.querySelectorAll("#map .dev")) {
  const o = {lat: m.dataset.lat, lon: m.dataset.lon, rx: m.dataset.rx ? Number(m.dataset.rx) : null,
             classes: Array.from(m.classList), label: text(m.querySelector(".lbl")), at: box(m.querySelector(".glyph"))};
  (m.classList.contains("replay") ? replay : markers)[m.dataset.id] = o;
}
const clusters = Array.from(document.querySelectorAll("#map .marker-cluster"), c => ({count: Number(text(c)), at: box(c)}));
const sorted = document.querySelector("#devices th[aria-sort]");
const c = g ? g.map.getCenter() : null;
return {
  ready: !!g && document.body.dataset.ready === "1",
  markers, replay, clusters,
  tracks: g ? Object.fromEntries(Array.from(g.live.tracks, ([id, t]) => [id, t.getLatLngs().map(p => [p.lat, p.lng])])) : {},
  rows: Array.from(document.querySelectorAll("#devices tbody tr[data-id]"), tr =>
    ({id: tr.dataset.id, classes: Array.from(tr.classList), cells: Array.from(tr.cells, td => td.textContent.trim())})),
  speed_head: text(document.getElementById("speed-head")),
  shown: text(document.getElementById("shown")),
  sort: sorted ? [sorted.dataset.key, sorted.getAttribute("aria-sort")] : null,
  outrange: Array.from(document.querySelectorAll("#outrange li"), li => ({id: li.dataset.id, time: Number(li.dataset.time)})),
  link: text(document.getElementById("link")), link_state: document.getElementById("link").dataset.state,
  summary: text(document.getElementById("summary")),
  view: g ? {lat: c.lat, lon: c.lng, zoom: g.map.getZoom(), x: mapBox.x, y: mapBox.y, w: mapBox.width, h: mapBox.height} : null,
  replay_time: text(document.getElementById("replay-time")),
  replay_status: text(document.getElementById("replay-status")),
  replay_devices: Array.from(document.querySelectorAll("#replay-devices li"), li => li.dataset.id),
  replay_stats: Array.from(document.querySelectorAll("#replay-stats tbody tr"), tr => ({id: tr.dataset.id,
    cells: Array.from(tr.cells, td => td.textContent.trim()), metres: Number(tr.cells[2].dataset.metres),
    max_speed: Number(tr.cells[3].dataset.value),
    links: Object.fromEntries(Array.from(tr.querySelectorAll("a.dl"), a => [a.dataset.format, a.href]))})),
  stops: Array.from(document.querySelectorAll("#stops li"), li => ({id: li.dataset.id, from: Number(li.dataset.from), to: Number(li.dataset.to)})),
  slider: {value: Number(document.getElementById("slider").value), min: Number(document.getElementById("slider").min),
           max: Number(document.getElementById("slider").max)},
  playing: document.getElementById("play").getAttribute("aria-pressed") === "true",
  loaded_once: window.loadedOnce === "yes",
};
"""


def page_state(driver):
    return driver.execute_script(PAGE_STATE)


def wait_page(driver, what, pred, timeout=30.0, interval=0.05):
    """The page's state once pred(state) holds, so that what follows checks that same rendering.
    A state that pred cannot read yet (a device not drawn) counts as not yet."""
    deadline = time.monotonic() + timeout
    state, error = None, None
    while time.monotonic() < deadline:
        state = page_state(driver)
        try:
            if pred(state):
                return state
            error = None
        except (KeyError, IndexError, TypeError, ValueError, AttributeError) as e:
            error = e
        time.sleep(interval)
    fail("timed out waiting for %s (%r; the page: %s)" % (what, error, json.dumps(state)[:6000]))


def rows(state):
    return {r["id"]: r["cells"] for r in state["rows"]}


def drawn_at(state, lat, lon):
    """Where a point should be drawn on the screen, by Web Mercator from the map's centre and zoom."""
    v = state["view"]
    cx, cy = mercator_px(v["lat"], v["lon"], v["zoom"])
    px, py = mercator_px(lat, lon, v["zoom"])
    return v["x"] + v["w"] / 2 + (px - cx), v["y"] + v["h"] / 2 + (py - cy)


def requests_made(driver):
    """Every URL the browser asked for, from Chromium's performance log (read once: it empties)."""
    out = []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg["method"] == "Network.requestWillBeSent":
            out.append(msg["params"]["request"]["url"])
    return out
