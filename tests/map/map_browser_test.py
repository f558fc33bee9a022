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
        for listen, why, status in (("0.0.0.0:0", "loopback only", 2), ("192.0.2.1:0", "loopback only", 2),
                                    ("127.0.0.1:%d" % port, "another server listens there", 1)):
            r = subprocess.run([bin_map, "--subscribe", "X", "--listen", listen], capture_output=True, timeout=20)
            check(r.returncode == status and why in r.stderr.decode() and b"listening" not in r.stdout,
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
        wait_until("the page's snapshot", lambda: "subscribed" in driver.find_element("id", "link").text)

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

        def markers():
            got = {}
            for m in driver.find_elements("css selector", "#markers .marker"):
                got[m.get_attribute("data-id")] = m
            return got

        def at_expected():
            ms = markers()
            for i, x in expected.items():
                m = ms.get(i)
                if m is None or m.get_attribute("data-lat") is None:
                    return False
                if abs(float(m.get_attribute("data-lat")) - x["lat"]) > 1e-6 or \
                   abs(float(m.get_attribute("data-lon")) - x["lon"]) > 1e-6:
                    return False
            return ms
        ms = wait_until("every marker at its last fix", at_expected, 30)
        check(driver.execute_script("return window.loadedOnce") == "yes", "the page was not reloaded")

        # Labels, and where each marker is drawn: inside the map, in the order of the coordinates.
        svg = driver.find_element("id", "map").rect
        drawn = {}
        for i, m in ms.items():
            check(m.find_element("css selector", "text").text == i, "the label of %s: %r" %
                  (i, m.find_element("css selector", "text").text))
            dot = [e for e in m.find_elements("css selector", ".dot") if e.is_displayed()][0].rect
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
        track = driver.find_element("css selector", "#tracks polyline[data-id='NVR-EAST']").get_attribute("points")
        check(len(track.split()) == 3, "the track of NVR-EAST has its three fixes: %r" % track)

        # The table: the values of each device's last fix, as the events give them.
        def rows():
            # In one script: a row redrawn between two WebDriver calls cannot be read half old.
            return driver.execute_script(
                "const out = {};"
                "for (const tr of document.querySelectorAll('#devices tbody tr'))"
                "  out[tr.dataset.id] = Array.from(tr.querySelectorAll('td'), td => td.innerText);"
                "return out;")
        table = rows()
        check(sorted(table) == sorted(ids), "a row per device: %r" % table)
        for i, x in expected.items():
            r = table[i]
            check(r[0] == i and r[1] == x["time"] and float(r[2]) == x["knots"] and
                  float(r[3].rstrip("\u00b0")) == x["course"], "the row of %s: %r, expected %r" % (i, r, x))

        # Sorting by speed, both ways.
        head = driver.find_element("css selector", "#devices th[data-key='speed']")
        head.click()
        up = wait_until("rows sorted by speed", lambda: [float(r[2]) for r in
                        [[td.text for td in tr.find_elements("tag name", "td")]
                         for tr in driver.find_elements("css selector", "#devices tbody tr")]])
        check(up == sorted(up) and up[-1] == 14.5, "ascending by speed: %r" % up)
        head.click()
        down = wait_until("rows sorted by speed, descending", lambda: (lambda v: v if v[0] == 14.5 else None)(
            [float(tr.find_elements("tag name", "td")[2].text)
             for tr in driver.find_elements("css selector", "#devices tbody tr")]))
        check(down == sorted(down, reverse=True), "descending by speed: %r" % down)

        # The patrol device's out-of-range events: on its marker and in the list, with the fix times.
        def outrange_items():
            items = driver.find_elements("css selector", "#outrange li")
            return items if len(items) >= 4 else None
        items = wait_until("four out-of-range events", outrange_items, 30)
        times = sorted(int(li.get_attribute("data-time")) for li in items)
        want = [calendar.timegm((2024, 5, 1, 12, 0, s, 0, 0, 0)) for s in (5, 10, 15, 20)]
        check(times == want and all(li.get_attribute("data-id") == "NVR-STILL" for li in items),
              "out-of-range events of NVR-STILL at 5, 10, 15, 20 s: %r" % times)
        check("outrange" in markers()["NVR-STILL"].get_attribute("class"), "the marker shows it")
        check("out of range \u00d74" in rows()["NVR-STILL"][4], "the table shows it: %r" % rows()["NVR-STILL"])

        # Zoom: one step in spreads the markers by its factor about the centre.
        def spread():
            d = {i: m.rect for i, m in markers().items()}
            return d["NVR-EAST"]["x"] - d["NVR-WEST"]["x"]
        before = spread()
        driver.find_element("id", "zoom-in").click()
        wait_until("the zoomed map", lambda: abs(spread() / before - 1.5) < 0.02)
        scale = driver.find_element("id", "scale")
        metres, pixels = float(scale.get_attribute("data-metres")), float(scale.get_attribute("data-pixels"))
        check(round(metres / 10 ** math.floor(math.log10(metres)), 9) in (1, 2, 5), "a round scale: %r" % metres)
        mpp = 6371008.8 * math.cos(math.radians(31.455)) * math.radians(
            expected["NVR-EAST"]["lon"] - expected["NVR-WEST"]["lon"]) / spread()
        check(abs(metres / pixels - mpp) < 0.05 * mpp, "the scale bar: %.3f m/px, the markers say %.3f" %
              (metres / pixels, mpp))
        driver.find_element("id", "fit").click()
        wait_until("the fitted map", lambda: abs(spread() - before) < 2)

        # Pan: a drag moves every marker by the drag; "fit" brings the fleet back.
        from selenium.webdriver.common.action_chains import ActionChains
        def where(i):
            r = markers()[i].rect
            return r["x"], r["y"]
        x0, y0 = where("NVR-WEST")
        e0 = where("NVR-EAST")
        ActionChains(driver).move_to_element(driver.find_element("id", "map")).click_and_hold() \
            .move_by_offset(60, 20).move_by_offset(60, 20).release().perform()
        wait_until("the dragged map", lambda: (lambda p: p if abs(p[0] - x0 - 120) < 3 and
                                                         abs(p[1] - y0 - 40) < 3 else None)(where("NVR-WEST")))
        e1 = where("NVR-EAST")
        check(abs(e1[0] - e0[0] - 120) < 3 and abs(e1[1] - e0[1] - 40) < 3, "the whole map moves: %r" % ((e0, e1),))
        driver.find_element("id", "fit").click()
        wait_until("the fitted map again", lambda: abs(where("NVR-WEST")[0] - x0) < 2 and abs(where("NVR-WEST")[1] - y0) < 2)

        # Silence makes a device quiet; its next fix brings it back, moved, with no reload.
        wait_until("NVR-WEST quiet", lambda: "quiet" in markers()["NVR-WEST"].get_attribute("class") and
                   rows()["NVR-WEST"][4].startswith("quiet"), 20)
        s, x = rmc("120100", 31.43, 121.46, 3.0, 200.0)
        feeds["NVR-WEST"].sendall(s.encode())
        wait_until("NVR-WEST back, moved", lambda: abs(float(markers()["NVR-WEST"].get_attribute("data-lat")) -
                                                      x["lat"]) < 1e-6 and
                   "quiet" not in markers()["NVR-WEST"].get_attribute("class"), 20)
        check(driver.execute_script("return window.loadedOnce") == "yes", "still the first load of the page")
        if args.screenshot:
            driver.find_element("id", "zoom-out").click()
            time.sleep(0.5)
            driver.save_screenshot(args.screenshot)

        # The host ends and starts again on another port: the map reads its status again, logs in
        # and subscribes again, and the page goes on.
        for f in feeds.values():
            f.close()
        check(host.stop() == 0, "gps-host ends with 0 on SIGTERM")
        wait_until("the page showing the closed link",
                   lambda: "subscribed" not in driver.find_element("id", "link").text, 20)
        host, status = start_host(2)
        wait_until("a second subscription", lambda: sum('"subscribed"' in l for l in gmap.lines) >= 2, 30)
        addr, p = status["recorders"]["NVR-EAST"]["endpoint"].rsplit(":", 1)
        feeds = {"NVR-EAST": socket.create_connection((addr, int(p)), 10)}
        s, x = rmc("120200", 31.46, 121.56, 7.0, 90.0)
        feeds["NVR-EAST"].sendall(s.encode())
        wait_until("NVR-EAST's fix through the new host",
                   lambda: abs(float(markers()["NVR-EAST"].get_attribute("data-lon")) - x["lon"]) < 1e-6, 20)
        check("subscribed" in driver.find_element("id", "link").text, "the page shows the new link")
        check(driver.execute_script("return window.loadedOnce") == "yes", "and was not reloaded")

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
