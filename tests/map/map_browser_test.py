#!/usr/bin/env python3
"""The live map in a real browser: gps-host with recorders fed by the test, gps-map subscribed to
every recorder of the host's status, and headless Chromium driven by Selenium.

The basemap draws land and sea where they are; markers stand where the sentences put them (by
Web Mercator), labelled, with their tracks, and move with each fix without a reload; forty
devices a few metres apart are one cluster that comes apart when the map comes close; the table
shows each last fix's receiver time, its age, its speed in the unit chosen (kept over a reload)
and course, sorts, searches, and a click on a row centres its device, even one in a cluster; a
patrol device's out-of-range events show; a silent device turns quiet and comes back; a host
that stops makes the link say so and the devices stale, and one started again on another port
brings them back; and the page asks for nothing but gps-map itself. A second gps-map off loopback
(without TLS) or on the first one's port is refused with the reason.

  map_browser_test.py --build-dir DIR [--screenshot PNG] [--keep]
Exit status 77: Chromium, its driver or Selenium is not installed (the test is skipped).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_harness import (SKIP, Stack, browser, check, drawn_at, fail, missing_browser, page_state,  # noqa: E402
                         requests_made, rmc, rows, wait_page, wait_until)

CLUSTERED = ["NVR-C%02d" % i for i in range(40)]
MAIN = ["NVR-EAST", "NVR-WEST", "NVR-STILL"]
KMH = 1.852
MPH = 1.852 / 1.609344

# The alpha of the basemap's canvas at points (one readback of the whole canvas): land is filled,
# the sea is left clear.
BASEMAP_AT = r"""
const map = window.gpsMap.map;
const canvas = map.getPane("basemap").querySelector("canvas");
const r = canvas.getBoundingClientRect(), c = map.getContainer().getBoundingClientRect();
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
return arguments[0].map(([lat, lon]) => {
  const p = map.latLngToContainerPoint([lat, lon]);
  const x = Math.round((c.x + p.x - r.x) * canvas.width / r.width), y = Math.round((c.y + p.y - r.y) * canvas.height / r.height);
  return data[(y * canvas.width + x) * 4 + 3];
});
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    why = missing_browser()
    if why:
        print("SKIPPED: " + why)
        return SKIP

    tmp = tempfile.mkdtemp(prefix="gps-map-test-")
    stack = None
    driver = None
    ok = False
    try:
        ids = MAIN + CLUSTERED
        stack = Stack(args.build_dir, tmp, ids, patrols=["NVR-STILL"], map_args=["--quiet-after", "2", "--track", "5"])
        sub = json.loads(stack.gmap.wait_line(lambda l: '"subscribed"' in l, 30))
        check(sorted(sub["devices"]) == sorted(ids), "gps-map subscribes to every recorder: %r" % sub)
        own = stack.url
        # Refused at the start, with the reason: an address off loopback (without TLS and a login), a port already served.
        port = urllib.parse.urlsplit(own).port
        for listen, why in (("0.0.0.0:0", "loopback only"), ("192.0.2.1:0", "loopback only"),
                            ("127.0.0.1:%d" % port, "another server listens there")):
            r = subprocess.run([stack.bin_map, "--subscribe", "X", "--listen", listen], capture_output=True, timeout=30)
            check(r.returncode != 0 and why in r.stderr.decode() and b"listening" not in r.stdout,
                  "gps-map --listen %s: status %d, %r" % (listen, r.returncode, r.stderr))

        scratch = os.path.join(tmp, "browser")
        os.makedirs(scratch)
        driver = browser(scratch)
        driver.get(own)
        driver.execute_script("window.loadedOnce = 'yes';")
        wait_page(driver, "the page's snapshot", lambda s: s["ready"] and s["link_state"] == "subscribed" and
                  "subscribed to %d devices" % len(ids) in s["link"])

        # The basemap, before any fix moves the map: land in Asia and Africa (filled; a border line may
        # cross the pixel), sea in the Pacific and the Atlantic (left clear).
        driver.execute_async_script("const done = arguments[0]; window.gpsMap.basemap.then(b => done(b));")
        points = ((45, 90, True), (5, 20, True), (0, -150, False), (-30, -20, False))
        alphas = driver.execute_script(BASEMAP_AT, [[lat, lon] for lat, lon, _ in points])
        for (lat, lon, land), alpha in zip(points, alphas):
            check(alpha >= 200 if land else alpha == 0, "the basemap at %s, %s is %s: alpha %r" %
                  (lat, lon, "land" if land else "sea", alpha))

        # The receivers' streams, sent after the page watches: everything arrives by the event stream.
        expected = {}
        east_track = []
        text = ""
        for k in range(3):  # north-east, 1.2 km apart
            s, x = rmc("1200%02d" % k, 31.45 + 0.01 * k, 121.52 + 0.01 * k, 12.5 + k, 45.0)
            text += s
            east_track.append(x)
        expected["NVR-EAST"] = east_track[-1]
        stack.feed("NVR-EAST", text)
        s, x = rmc("120001", 31.44, 121.47, 0.0, 0.0)
        expected["NVR-WEST"] = x
        stack.feed("NVR-WEST", s)
        text = ""
        for sec in range(21):  # a patrol device that stands still: out of range at 5, 10, 15 and 20 s
            s, x = rmc("1200%02d" % sec, 31.49, 121.50, 0.0, 0.0)
            text += s
        expected["NVR-STILL"] = x
        stack.feed("NVR-STILL", text)
        clustered = {}
        for k, i in enumerate(CLUSTERED):  # within 100 m of each other
            s, x = rmc("120010", 31.43 + 0.0001 * (k % 8), 121.53 + 0.0001 * (k // 8), 1.0 + k / 10, 90.0)
            clustered[i] = x
            stack.feed(i, s)

        def at(m, x):
            return abs(float(m["lat"]) - x["lat"]) <= 1e-6 and abs(float(m["lon"]) - x["lon"]) <= 1e-6

        def drawn_right(s, i, x):
            want = drawn_at(s, x["lat"], x["lon"])
            m = s["markers"][i]["at"]
            return abs(m["x"] - want[0]) <= 1.5 and abs(m["y"] - want[1]) <= 1.5

        # Fitted to the fleet: the three stand apart, labelled, where Mercator puts them; the forty are one cluster.
        east_fixes = [[x["lat"], x["lon"]] for x in east_track]
        st = wait_page(driver, "every marker at its last fix, drawn there, with its track; the forty in one cluster",
                       lambda s: all(at(s["markers"][i], x) and drawn_right(s, i, x) for i, x in expected.items()) and
                       [c["count"] for c in s["clusters"]] == [40] and not any(i in s["markers"] for i in CLUSTERED) and
                       s["tracks"].get("NVR-EAST") == east_fixes)
        check(st["loaded_once"], "the page was not reloaded")
        v = st["view"]
        for i, x in expected.items():
            m = st["markers"][i]
            check(m["label"] == i, "the label of %s: %r" % (i, m["label"]))
            want = drawn_at(st, x["lat"], x["lon"])
            check(abs(m["at"]["x"] - want[0]) <= 1.5 and abs(m["at"]["y"] - want[1]) <= 1.5,
                  "%s drawn at %r, Mercator says %r (zoom %s)" % (i, m["at"], want, v["zoom"]))
            check(v["x"] < m["at"]["x"] < v["x"] + v["w"] and v["y"] < m["at"]["y"] < v["y"] + v["h"],
                  "%s is inside the map: %r in %r" % (i, m["at"], v))
        check(len(st["clusters"]) == 1 and not any(i in st["markers"] for i in CLUSTERED),
              "the forty in one cluster, none drawn alone: %r" % st["clusters"])
        c = st["clusters"][0]["at"]
        centre = drawn_at(st, 31.43 + 0.00035, 121.53 + 0.00025)
        check(abs(c["x"] - centre[0]) < 15 and abs(c["y"] - centre[1]) < 15, "the cluster stands by them: %r vs %r" % (c, centre))
        check(st["tracks"].get("NVR-EAST") == east_fixes,
              "the track of NVR-EAST has its three fixes: %r" % st["tracks"].get("NVR-EAST"))

        # The table, found by the search box: the values of each last fix, the age, km/h by default.
        search = driver.find_element("id", "search")
        search.send_keys("st")
        def row_ok(r, i, x, per_knot):
            return (r[0] == i and r[1] == x["time"] and r[2].endswith(" s ago") and int(r[2].split()[0]) < 60 and
                    r[3] == "%.1f" % (x["knots"] * per_knot) and float(r[4].rstrip("\u00b0")) == x["course"])
        st = wait_page(driver, "the three found, with their last fixes in km/h", lambda s: sorted(rows(s)) == sorted(MAIN) and
                       s["speed_head"] == "km/h" and all(row_ok(rows(s)[i], i, x, KMH) for i, x in expected.items()))
        check(st["shown"] == "3 of %d found" % len(ids), "the count found: %r" % st["shown"])
        for unit, head, per_knot in (("kn", "kn", 1.0), ("mph", "mph", MPH)):
            driver.execute_script("const u = document.getElementById('units'); u.value = arguments[0];"
                                  "u.dispatchEvent(new Event('change'));", unit)
            wait_page(driver, "speeds in " + head, lambda s: s["speed_head"] == head and
                      all(row_ok(rows(s)[i], i, x, per_knot) for i, x in expected.items()))

        # Sorting by speed, both ways (the header shows the order it sorted by).
        driver.find_element("css selector", "#devices th[data-key='speed']").click()
        st = wait_page(driver, "rows sorted by speed", lambda s: s["sort"] == ["speed", "ascending"])
        up = [float(r["cells"][3]) for r in st["rows"]]
        check(up == sorted(up) and up[-1] == round(14.5 * MPH, 1), "ascending by speed: %r" % up)
        driver.find_element("css selector", "#devices th[data-key='speed']").click()
        st = wait_page(driver, "rows sorted by speed, descending", lambda s: s["sort"] == ["speed", "descending"])
        down = [float(r["cells"][3]) for r in st["rows"]]
        check(down == sorted(down, reverse=True) and down[0] == up[-1], "descending by speed: %r" % down)
        search.clear()
        search.send_keys("nobody")
        wait_page(driver, "no device found", lambda s: s["rows"] == [] and s["shown"] == "0 of %d found" % len(ids))

        # A click on a row centres its device; one in the cluster comes out of it, close enough to stand alone.
        search.clear()
        search.send_keys("C17")
        wait_page(driver, "NVR-C17 found", lambda s: [r["id"] for r in s["rows"]] == ["NVR-C17"])
        driver.find_element("css selector", "#devices tbody tr[data-id='NVR-C17']").click()
        x = clustered["NVR-C17"]
        def centred_alone(s):
            m, v = s["markers"]["NVR-C17"], s["view"]
            return (abs(v["lat"] - x["lat"]) < 1e-6 and abs(v["lon"] - x["lon"]) < 1e-6 and
                    abs(m["at"]["x"] - (v["x"] + v["w"] / 2)) <= 1.5 and abs(m["at"]["y"] - (v["y"] + v["h"] / 2)) <= 1.5 and
                    "selected" in m["classes"] and "selected" in s["rows"][0]["classes"] and not s["clusters"] and
                    all(i in s["markers"] for i in CLUSTERED))
        # Centred (the glyph at the map's centre), selected, and close enough for the forty to stand alone.
        wait_page(driver, "NVR-C17 centred, alone, selected, the forty apart", centred_alone)
        driver.find_element("id", "fit").click()
        st = wait_page(driver, "the fleet fitted again", lambda s: sum(c["count"] for c in s["clusters"]) == 40 and
                       all(i in s["markers"] for i in MAIN))
        search.clear()
        search.send_keys("st")

        # The patrol device's out-of-range events: on its marker, in its row and in the list, with the fix times.
        want = sorted(x["epoch"] for x in [rmc("1200%02d" % s_, 0, 0, 0, 0)[1] for s_ in (5, 10, 15, 20)])
        st = wait_page(driver, "four out-of-range events of NVR-STILL", lambda s: len(s["outrange"]) >= 4)
        check(sorted(e["time"] for e in st["outrange"]) == want and all(e["id"] == "NVR-STILL" for e in st["outrange"]),
              "out-of-range events of NVR-STILL at 5, 10, 15, 20 s: %r" % st["outrange"])
        st = wait_page(driver, "the marker and the row of NVR-STILL out of range", lambda s:
                       "outrange" in s["markers"]["NVR-STILL"]["classes"] and "out of range \u00d74" in rows(s)["NVR-STILL"][5])

        # Silence makes a device quiet; its next fix brings it back, moved, with no reload.
        wait_page(driver, "NVR-WEST quiet", lambda s: "quiet" in s["markers"]["NVR-WEST"]["classes"] and
                  rows(s)["NVR-WEST"][5].startswith("quiet"), 30)
        s_, x = rmc("120100", 31.43, 121.46, 3.0, 200.0)
        stack.feed("NVR-WEST", s_)
        expected["NVR-WEST"] = x
        st = wait_page(driver, "NVR-WEST back, moved", lambda s: at(s["markers"]["NVR-WEST"], x) and
                       "quiet" not in s["markers"]["NVR-WEST"]["classes"] and rows(s)["NVR-WEST"][5] == "live")
        check(st["loaded_once"], "still the first load of the page")
        if args.screenshot:
            driver.find_element("css selector", ".leaflet-control-zoom-out").click()
            wait_page(driver, "the map a step out", lambda s: s["view"]["zoom"] < st["view"]["zoom"])
            driver.save_screenshot(args.screenshot)

        # The host ends: the link says so and every device with a fix is stale. Started again on another
        # port, the map reads its status again, logs in and subscribes again, and the page goes on.
        stack.close_feeds()
        check(stack.host.stop() == 0, "gps-host ends with 0 on SIGTERM")
        st = wait_page(driver, "the link cut and the devices stale", lambda s: s["link_state"] in ("cut", "retrying", "connecting") and
                       all(rows(s)[i][5].startswith("stale") for i in ("NVR-EAST", "NVR-WEST")) and
                       "stale" in s["markers"]["NVR-EAST"]["classes"])
        wait_page(driver, "the link retrying, with why", lambda s: s["link_state"] in ("retrying", "connecting") and
                  ("retrying" in s["link"] or "connecting" in s["link"]))
        stack.host, stack.status = stack.start_host()
        wait_until("a second subscription", lambda: sum('"subscribed"' in l for l in stack.gmap.lines) >= 2, 30)
        s_, x = rmc("120200", 31.46, 121.56, 7.0, 90.0)
        stack.feed("NVR-EAST", s_)
        expected["NVR-EAST"] = x
        st = wait_page(driver, "NVR-EAST's fix through the new host, nothing stale", lambda s: at(s["markers"]["NVR-EAST"], x) and
                       s["link_state"] == "subscribed" and rows(s)["NVR-EAST"][5] == "live" and
                       "stale" not in s["markers"]["NVR-EAST"]["classes"])
        check(st["loaded_once"], "and the page was not reloaded")

        # Nothing asked of anything but gps-map itself, and nothing the page's policy had to block.
        requested = requests_made(driver)
        check(own in requested and own + "events" in requested and own + "api/config" in requested,
              "the page, its configuration and its event stream: %r" % requested)
        check(any("/assets/world-atlas/" in u for u in requested), "the basemap from gps-map: %r" % requested)
        strangers = [u for u in requested if not u.startswith(own) and urllib.parse.urlsplit(u).scheme not in ("data", "chrome", "about")]
        check(not strangers, "requests that go elsewhere than %s: %r" % (own, strangers))
        console = [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        check(not console, "the page's console: %r" % console)

        # The unit chosen is the browser's: a reload keeps it.
        driver.refresh()
        wait_page(driver, "the page again, still in mph", lambda s: s["ready"] and s["link_state"] == "subscribed" and
                  s["speed_head"] == "mph" and not s["loaded_once"])

        driver.quit()
        driver = None
        codes = stack.stop()
        check(codes.get("gps-map") == 0 and codes.get("gps-host") == 0, "gps-map and gps-host end with 0: %r" % codes)
        stack = None
        ok = True
        print("map test passed: %d devices, %d requests, all to %s" % (len(ids), len(requested), own))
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
        if stack is not None:
            stack.stop()
        if ok and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("logs kept in %s" % tmp)
            if stack is not None:
                stack.logs()


if __name__ == "__main__":
    sys.exit(main())
