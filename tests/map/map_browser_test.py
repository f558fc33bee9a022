#!/usr/bin/env python3
"""The live map in a real browser: gps-host with three recorders fed by the test, gps-map subscribed
to every recorder of the host's status, and headless Chromium driven by Selenium. The markers must
stand where the sentences put them, with their labels; updates come without a reload; the table
sorts; a patrol device's out-of-range events show; a silent device turns quiet; the page asks for
nothing but its own server.

  map_browser_test.py --build-dir DIR [--screenshot PNG] [--keep]
Exit status 77: Chromium, its driver or Selenium is not installed (the test is skipped).
"""
import argparse
import calendar
import importlib.util
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

SKIP = 77


def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_until(what, pred, timeout=20.0, interval=0.05):
    """pred() until it returns something true; its last exception or value goes in the failure."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            v = pred()
            if v:
                return v
            last = v
        except Exception as e:  # the page may be between two renderings
            last = e
        time.sleep(interval)
    fail("timed out waiting for %s (last: %r)" % (what, last))


# What the page shows, read in one script. The page redraws its table and lists whole, so an
# element found by one WebDriver call may be gone by the next; a script runs between two
# redraws, so everything it returns belongs to one rendering.
PAGE_STATE = r"""
const box = e => { const r = e.getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height}; };
const shown = e => getComputedStyle(e).display !== "none";
const text = e => e ? e.textContent.trim() : null;
const markers = {};
for (const m of document.querySelectorAll("#markers .marker")) {
  const dot = Array.from(m.querySelectorAll(".dot")).find(shown);
  markers[m.getAttribute("data-id")] = {
    lat: m.getAttribute("data-lat"), lon: m.getAttribute("data-lon"), classes: Array.from(m.classList),
    label: text(m.querySelector("text")), rect: box(m), dot: dot ? box(dot) : null};
}
const tracks = {};
for (const t of document.querySelectorAll("#tracks polyline")) tracks[t.getAttribute("data-id")] = t.getAttribute("points");
const sorted = document.querySelector("#devices th[aria-sort]");
const scale = document.getElementById("scale");
return {
  markers: markers, tracks: tracks,
  rows: Array.from(document.querySelectorAll("#devices tbody tr"), tr =>
    ({id: tr.getAttribute("data-id"), cells: Array.from(tr.querySelectorAll("td"), td => td.innerText.trim())})),
  sort: sorted ? [sorted.getAttribute("data-key"), sorted.getAttribute("aria-sort")] : null,
  outrange: Array.from(document.querySelectorAll("#outrange li"), li =>
    ({id: li.getAttribute("data-id"), time: Number(li.getAttribute("data-time"))})),
  link: text(document.getElementById("link")),
  scale: {metres: Number(scale.getAttribute("data-metres")), pixels: Number(scale.getAttribute("data-pixels"))},
  map: box(document.getElementById("map")),
  loaded_once: window.loadedOnce === "yes"};
"""


def page_state(driver):
    return driver.execute_script(PAGE_STATE)


def wait_page(driver, what, pred, timeout=20.0, interval=0.05):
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
        except (KeyError, IndexError, TypeError, ValueError) as e:
            error = e
        time.sleep(interval)
    fail("timed out waiting for %s (%r; the page: %s)" % (what, error, json.dumps(state)))


def table(state):
    return {r["id"]: r["cells"] for r in state["rows"]}


def nmea(body):
    cs = 0
    for ch in body.encode():
        cs ^= ch
    return "$%s*%02X\r\n" % (body, cs)


def rmc(t, lat, lon, knots, course, date="010524"):
    """An RMC sentence for signed degrees; the expected event values come back with it."""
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
    return nmea(body), {"lat": lat_v if lat >= 0 else -lat_v, "lon": lon_v if lon >= 0 else -lon_v,
                        "knots": knots, "course": course, "time": when}


class Proc:
    def __init__(self, argv, log_path, stdout=subprocess.DEVNULL):
        self.log = open(log_path, "wb")
        self.p = subprocess.Popen(argv, stdout=stdout, stderr=self.log, stdin=subprocess.DEVNULL)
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

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()
        return self.p.returncode


def browser(scratch):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None, "python3-selenium is not installed"
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if chromium is None or driver_path is None:
        return None, "chromium or chromium-driver is not installed"
    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    for a in ["--headless=new", "--disable-gpu", "--window-size=1280,760", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
              "--no-default-browser-check",
              # A name that the page asked for would not resolve; addresses stay as they are.
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    o.add_argument("--user-data-dir=" + os.path.join(scratch, "profile"))
    o.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    # Chromium's own temporary files go into the test's folder and away with it.
    env = dict(os.environ, TMPDIR=scratch)
    return webdriver.Chrome(service=Service(driver_path, env=env), options=o), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    bin_host = os.path.join(args.build_dir, "host", "gps-host")
    bin_map = os.path.join(args.build_dir, "tools", "map", "gps-map")

    if importlib.util.find_spec("selenium") is None:
        print("SKIPPED: python3-selenium is not installed (scripts/setup.sh installs it)")
        return SKIP
    if not (shutil.which("chromium") or shutil.which("chromium-browser")) or not shutil.which("chromedriver"):
        print("SKIPPED: chromium or chromium-driver is not installed (scripts/setup.sh installs them)")
        return SKIP

    tmp = tempfile.mkdtemp(prefix="gps-map-test-")
    procs = []
    driver = None
    ok = False
    try:
        work = os.path.join(tmp, "work")
        os.makedirs(os.path.join(work, "var", "platform"))
        # No uploads: with no platform link the module would post to the default URL, someone's port.
        with open(os.path.join(work, "var", "platform", "gps_config.json"), "w") as f:
            json.dump({"url": "disabled://no-upload", "interval": 0}, f)
        with open(os.path.join(work, "gps_patrol_config.json"), "w") as f:
            json.dump({"patrolHosts": [{"devId": "NVR-STILL", "supervisorTime": 5,
                                        "supervisorScope": 1000, "driftSpeed": 0}]}, f)
        ctl = os.path.join(tmp, "ctl", "ctl.sock")
        ready = os.path.join(tmp, "ready.json")
        ids = ["NVR-EAST", "NVR-WEST", "NVR-STILL"]
        def start_host(n):
            h = Proc([bin_host, "--listen", "127.0.0.1:0", "--workdir", work, "--ctl-socket", ctl,
                      "--ready-file", ready, "--log-file", os.path.join(tmp, "gps-host-%d.log" % n)] +
                     sum([["--recorder", i + "=listen:127.0.0.1:0"] for i in ids], []),
                     os.path.join(tmp, "gps-host-%d.err" % n))
            procs.append(h)
            st = wait_until("the host's ready file", lambda: json.load(open(ready)), 20)
            return h, st
        host, status = start_host(1)
        endpoints = {i: status["recorders"][i]["endpoint"] for i in ids}

        gmap = Proc([bin_map, "--ctl-socket", ctl, "--listen", "127.0.0.1:0", "--quiet-after", "2",
                     "--track", "5"], os.path.join(tmp, "gps-map.err"), stdout=subprocess.PIPE)
        procs.append(gmap)
        url = json.loads(gmap.wait_line(lambda l: "listening" in l, 20))["listening"]
        sub = json.loads(gmap.wait_line(lambda l: '"subscribed"' in l, 20))
        check(sorted(sub["devices"]) == sorted(ids), "gps-map subscribes to every recorder: %r" % sub)
        port = urllib.parse.urlsplit(url).port
        # Refused at the start, with the reason: an address off loopback, a port already served.
        for listen, why in (("0.0.0.0:0", "loopback only"), ("192.0.2.1:0", "loopback only"),
                            ("127.0.0.1:%d" % port, "another server listens there")):
            r = subprocess.run([bin_map, "--subscribe", "X", "--listen", listen], capture_output=True, timeout=20)
            check(r.returncode == 1 and why in r.stderr.decode() and b"listening" not in r.stdout,
                  "gps-map --listen %s: status %d, %r" % (listen, r.returncode, r.stderr))

        scratch = os.path.join(tmp, "browser")
        os.makedirs(scratch)
        driver, why = browser(scratch)
        if driver is None:
            print("SKIPPED: " + why)
            return SKIP
        driver.set_page_load_timeout(20)
        driver.get(url)
        driver.execute_script("window.loadedOnce = 'yes';")
        wait_page(driver, "the page's snapshot", lambda s: "subscribed" in s["link"])

        # The receivers' streams, sent after the page watches: everything arrives by the event stream.
        feeds = {}
        for i in ids:
            addr, p = endpoints[i].rsplit(":", 1)
            feeds[i] = socket.create_connection((addr, int(p)), 10)
        expected = {}
        east_track = []
        text = ""
        for k in range(3):  # north-east, 1.2 km apart
            s, x = rmc("1200%02d" % k, 31.45 + 0.01 * k, 121.52 + 0.01 * k, 12.5 + k, 45.0)
            text += s
            east_track.append(x)
        expected["NVR-EAST"] = east_track[-1]
        feeds["NVR-EAST"].sendall(text.encode())
        s, x = rmc("120001", 31.44, 121.47, 0.0, 0.0)
        expected["NVR-WEST"] = x
        feeds["NVR-WEST"].sendall(s.encode())
        text = ""
        for sec in range(21):  # a patrol device that stands still: out of range at 5, 10, 15 and 20 s
            s, x = rmc("1200%02d" % sec, 31.49, 121.50, 0.0, 0.0)
            text += s
        expected["NVR-STILL"] = x
        feeds["NVR-STILL"].sendall(text.encode())

        def at(m, lat, lon):
            return abs(float(m["lat"]) - lat) <= 1e-6 and abs(float(m["lon"]) - lon) <= 1e-6
        st = wait_page(driver, "every marker at its last fix", lambda s: all(
            at(s["markers"][i], x["lat"], x["lon"]) for i, x in expected.items()), 30)
        check(st["loaded_once"], "the page was not reloaded")

        # Labels, and where each marker is drawn: inside the map, in the order of the coordinates.
        svg = st["map"]
        drawn = {}
        for i in ids:
            m = st["markers"][i]
            check(m["label"] == i, "the label of %s: %r" % (i, m["label"]))
            dot = m["dot"]
            check(dot is not None, "%s shows a dot or an arrow" % i)
            cx, cy = dot["x"] + dot["width"] / 2, dot["y"] + dot["height"] / 2
            check(svg["x"] < cx < svg["x"] + svg["width"] and svg["y"] < cy < svg["y"] + svg["height"],
                  "%s is drawn inside the map (fitted to the fleet): %r in %r" % (i, (cx, cy), svg))
            drawn[i] = (cx, cy)
        for a in ids:
            for b in ids:
                if a < b:
                    dx, dy = drawn[a][0] - drawn[b][0], drawn[a][1] - drawn[b][1]
                    dlon, dlat = expected[a]["lon"] - expected[b]["lon"], expected[a]["lat"] - expected[b]["lat"]
                    check((dx > 0) == (dlon > 0) and (dy < 0) == (dlat > 0),
                          "%s and %s are drawn as they lie: %r vs %r" % (a, b, (dx, dy), (dlon, dlat)))
        # Mercator: equal steps of latitude and longitude near 31.5 N are drawn in the ratio 1/cos.
        ex, wx = drawn["NVR-EAST"], drawn["NVR-WEST"]
        ratio = ((wx[1] - ex[1]) / (ex[0] - wx[0])) / (
            (expected["NVR-EAST"]["lat"] - expected["NVR-WEST"]["lat"]) /
            (expected["NVR-EAST"]["lon"] - expected["NVR-WEST"]["lon"]))
        want = 1 / math.cos(math.radians(31.45))
        check(abs(ratio - want) < 0.03 * want, "north-south / east-west scale %.4f, expected %.4f" % (ratio, want))
        track = st["tracks"].get("NVR-EAST") or ""
        check(len(track.split()) == 3, "the track of NVR-EAST has its three fixes: %r" % track)

        # The table: the values of each device's last fix, as the events give them.
        def row_matches(r, i, x):
            return r[0] == i and r[1] == x["time"] and float(r[2]) == x["knots"] and \
                float(r[3].rstrip("\u00b0")) == x["course"]
        st = wait_page(driver, "a row per device with the values of its last fix", lambda s: sorted(table(s)) ==
                       sorted(ids) and all(row_matches(table(s)[i], i, x) for i, x in expected.items()))
        check(len(st["rows"]) == len(ids), "a row per device: %r" % st["rows"])

        # Sorting by speed, both ways: the header says how the table is sorted once it is redrawn.
        head = driver.find_element("css selector", "#devices th[data-key='speed']")
        head.click()
        st = wait_page(driver, "rows sorted by speed", lambda s: s["sort"] == ["speed", "ascending"])
        up = [float(r["cells"][2]) for r in st["rows"]]
        check(up == sorted(up) and up[-1] == 14.5, "ascending by speed: %r" % up)
        head.click()
        st = wait_page(driver, "rows sorted by speed, descending", lambda s: s["sort"] == ["speed", "descending"])
        down = [float(r["cells"][2]) for r in st["rows"]]
        check(down == sorted(down, reverse=True) and down[0] == 14.5, "descending by speed: %r" % down)

        # The patrol device's out-of-range events: in the list with the fix times, on its marker
        # and in the table.
        st = wait_page(driver, "four out-of-range events", lambda s: len(s["outrange"]) >= 4, 30)
        times = sorted(e["time"] for e in st["outrange"])
        want = [calendar.timegm((2024, 5, 1, 12, 0, s, 0, 0, 0)) for s in (5, 10, 15, 20)]
        check(times == want and all(e["id"] == "NVR-STILL" for e in st["outrange"]),
              "out-of-range events of NVR-STILL at 5, 10, 15, 20 s: %r" % st["outrange"])
        st = wait_page(driver, "the out-of-range events on the marker and in the table", lambda s:
                       "outrange" in s["markers"]["NVR-STILL"]["classes"] and
                       "out of range \u00d74" in table(s)["NVR-STILL"][4])
        check(len(st["outrange"]) == 4, "no more out-of-range events: %r" % st["outrange"])

        # Zoom: one step in spreads the markers by its factor about the centre.
        def spread(s):
            return s["markers"]["NVR-EAST"]["rect"]["x"] - s["markers"]["NVR-WEST"]["rect"]["x"]
        before = spread(page_state(driver))
        driver.find_element("id", "zoom-in").click()
        st = wait_page(driver, "the zoomed map", lambda s: abs(spread(s) / before - 1.5) < 0.02)
        metres, pixels = st["scale"]["metres"], st["scale"]["pixels"]
        check(round(metres / 10 ** math.floor(math.log10(metres)), 9) in (1, 2, 5), "a round scale: %r" % metres)
        mpp = 6371008.8 * math.cos(math.radians(31.455)) * math.radians(
            expected["NVR-EAST"]["lon"] - expected["NVR-WEST"]["lon"]) / spread(st)
        check(abs(metres / pixels - mpp) < 0.05 * mpp, "the scale bar: %.3f m/px, the markers say %.3f" %
              (metres / pixels, mpp))
        driver.find_element("id", "fit").click()
        wait_page(driver, "the fitted map", lambda s: abs(spread(s) - before) < 2)

        # Pan: a drag moves every marker by the drag; "fit" brings the fleet back.
        from selenium.webdriver.common.action_chains import ActionChains
        def where(s, i):
            r = s["markers"][i]["rect"]
            return r["x"], r["y"]
        st = page_state(driver)
        x0, y0 = where(st, "NVR-WEST")
        e0 = where(st, "NVR-EAST")
        ActionChains(driver).move_to_element(driver.find_element("id", "map")).click_and_hold() \
            .move_by_offset(60, 20).move_by_offset(60, 20).release().perform()
        st = wait_page(driver, "the dragged map", lambda s: abs(where(s, "NVR-WEST")[0] - x0 - 120) < 3 and
                       abs(where(s, "NVR-WEST")[1] - y0 - 40) < 3)
        e1 = where(st, "NVR-EAST")
        check(abs(e1[0] - e0[0] - 120) < 3 and abs(e1[1] - e0[1] - 40) < 3, "the whole map moves: %r" % ((e0, e1),))
        driver.find_element("id", "fit").click()
        wait_page(driver, "the fitted map again", lambda s: abs(where(s, "NVR-WEST")[0] - x0) < 2 and
                  abs(where(s, "NVR-WEST")[1] - y0) < 2)

        # Silence makes a device quiet; its next fix brings it back, moved, with no reload.
        wait_page(driver, "NVR-WEST quiet", lambda s: "quiet" in s["markers"]["NVR-WEST"]["classes"] and
                  table(s)["NVR-WEST"][4].startswith("quiet"))
        s, x = rmc("120100", 31.43, 121.46, 3.0, 200.0)
        feeds["NVR-WEST"].sendall(s.encode())
        st = wait_page(driver, "NVR-WEST back, moved", lambda s: at(s["markers"]["NVR-WEST"], x["lat"], x["lon"]) and
                       "quiet" not in s["markers"]["NVR-WEST"]["classes"])
        check(st["loaded_once"], "still the first load of the page")
        if args.screenshot:
            before = spread(st)
            driver.find_element("id", "zoom-out").click()
            wait_page(driver, "the map zoomed out", lambda s: abs(spread(s) / before - 1 / 1.5) < 0.02)
            driver.save_screenshot(args.screenshot)

        # The host ends and starts again on another port: the map reads its status again, logs in
        # and subscribes again, and the page goes on.
        for f in feeds.values():
            f.close()
        check(host.stop() == 0, "gps-host ends with 0 on SIGTERM")
        wait_page(driver, "the page showing the closed link", lambda s: "subscribed" not in s["link"])
        host, status = start_host(2)
        wait_until("a second subscription", lambda: sum('"subscribed"' in l for l in gmap.lines) >= 2, 30)
        addr, p = status["recorders"]["NVR-EAST"]["endpoint"].rsplit(":", 1)
        feeds = {"NVR-EAST": socket.create_connection((addr, int(p)), 10)}
        s, x = rmc("120200", 31.46, 121.56, 7.0, 90.0)
        feeds["NVR-EAST"].sendall(s.encode())
        st = wait_page(driver, "NVR-EAST's fix through the new host, on the new link", lambda s:
                       at(s["markers"]["NVR-EAST"], x["lat"], x["lon"]) and "subscribed" in s["link"])
        check(st["loaded_once"], "and was not reloaded")
        # Nothing asked of anything but gps-map itself, and nothing the page's policy had to block.
        own = "http://127.0.0.1:%d/" % port
        requested, by_page = [], []
        for entry in driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg["method"] == "Network.requestWillBeSent":
                u = msg["params"]["request"]["url"]
                requested.append(u)
                if msg["params"].get("documentURL", "").startswith(own):
                    by_page.append(u)
        check(by_page, "the performance log holds the page's requests")
        strangers = [u for u in by_page if not u.startswith(own)]
        check(not strangers, "the page asked others than %s: %r" % (own, strangers))
        check(own in by_page and own + "events" in by_page, "the page and its event stream: %r" % by_page)
        # Nor did the browser itself go out (its own chrome:// pages do not leave the process).
        outside = [u for u in requested if urllib.parse.urlsplit(u).scheme not in ("chrome", "data", "about")
                   and not u.startswith(own)]
        check(not outside, "requests that leave the machine or go elsewhere: %r" % outside)
        requested = by_page
        console = [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        check(not console, "the page's console: %r" % console)

        for f in feeds.values():
            f.close()
        driver.quit()
        driver = None
        check(gmap.stop() == 0, "gps-map ends with 0 on SIGTERM")
        check(host.stop() == 0, "gps-host ends with 0 on SIGTERM")
        ok = True
        print("map test passed: %d markers, %d requests, all to %s" % (len(expected), len(requested), own))
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        return 1
    except Exception:
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        for p in reversed(procs):
            p.stop()
        if ok and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("logs kept in %s" % tmp)
            for name in ("gps-map.err", "gps-host-1.err", "gps-host-1.log", "gps-host-2.err", "gps-host-2.log"):
                path = os.path.join(tmp, name)
                if os.path.exists(path):
                    print("--- %s (end)" % name)
                    print(open(path, errors="replace").read()[-3000:])


if __name__ == "__main__":
    sys.exit(main())
