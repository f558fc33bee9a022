#!/usr/bin/env python3
"""Replay and export in a real browser: gps-host with two recorders fed by the test, gps-map with
its history and an operator's tile server (one of the test's own, on another loopback address),
and headless Chromium driven by Selenium.

The tiles come from that server and nowhere else; the history lists both devices; their tracks
load with the distance, the stops and the maximum speed of what was pushed; at any slider time
each device stands at the last fix received at or before it, exactly as pushed; a followed
device stays at the centre; playing at 60x runs to the end; and each download (GeoJSON, GPX
checked against GPX 1.1's schema by xmllint, CSV) holds the fixes as they were pushed.

  map_replay_test.py --build-dir DIR [--keep]
Exit status 77: Chromium, its driver or Selenium is not installed (the test is skipped).
"""
import argparse
import calendar
import csv
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_harness import (SKIP, Stack, browser, check, drawn_at, fail, haversine, missing_browser,  # noqa: E402
                         requests_made, rmc, wait_page, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
KMH = 1.852
MPH = 1.852 / 1.609344
GPX = "{http://www.topografix.com/GPX/1/1}"
# A transparent 1x1 PNG: what the tile server answers.
TILE = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                     "0000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")

# Two devices; A stands still at fixes 2 to 4 (a stop), B keeps moving.
PLAN = {
    "REPLAY-A": [(31.2000, 121.4000, 10.0), (31.2010, 121.4012, 12.0), (31.2020, 121.4024, 0.0), (31.2020, 121.4024, 0.0),
                 (31.2020, 121.4024, 0.0), (31.2030, 121.4036, 8.0), (31.2045, 121.4050, 20.0), (31.2060, 121.4070, 15.0)],
    "REPLAY-B": [(31.2100, 121.3900, 5.0), (31.2105, 121.3890, 6.0), (31.2110, 121.3880, 7.0), (31.2115, 121.3870, 7.5),
                 (31.2120, 121.3860, 8.0), (31.2125, 121.3850, 9.0), (31.2130, 121.3840, 9.5), (31.2135, 121.3830, 11.0)],
}
STOP_KMH, STOP_S = 1.0, 1


class Tiles(http.server.BaseHTTPRequestHandler):
    asked = []

    def do_GET(self):
        Tiles.asked.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(TILE)))
        self.end_headers()
        self.wfile.write(TILE)

    def log_message(self, *a):
        pass


def iso_ms(ms):
    t = time.gmtime(ms // 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + ".%03dZ" % (ms % 1000)


def stops_of(rx, knots, stop_kn, stop_s):
    """Maximal runs of fixes under stop_kn lasting stop_s or more: [(rx first, rx last)]."""
    out, i = [], 0
    while i < len(rx):
        if knots[i] < stop_kn:
            j = i
            while j + 1 < len(rx) and knots[j + 1] < stop_kn:
                j += 1
            if (rx[j] - rx[i]) / 1000 >= stop_s:
                out.append((rx[i], rx[j]))
            i = j + 1
        else:
            i += 1
    return out


def fetch(url):
    with urllib.request.urlopen(url, timeout=20) as r:
        return r.status, r.headers, r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    why = missing_browser()
    if why:
        print("SKIPPED: " + why)
        return SKIP
    if not shutil.which("xmllint"):
        print("SKIPPED: xmllint is not installed (libxml2-utils; scripts/setup.sh installs it)")
        return SKIP

    tmp = tempfile.mkdtemp(prefix="gps-map-replay-")
    stack = None
    driver = None
    tiles = None
    ok = False
    try:
        tiles = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Tiles)
        threading.Thread(target=tiles.serve_forever, daemon=True).start()
        tile_origin = "http://127.0.0.2:%d" % tiles.server_address[1]
        ids = sorted(PLAN)
        os.makedirs(os.path.join(tmp, "history"))
        stack = Stack(args.build_dir, tmp, ids, map_args=[
            "--history", os.path.join(tmp, "history", "map.db"),
            "--tiles", tile_origin + "/{z}/{x}/{y}.png", "--tiles-attribution", "test tiles"])
        stack.gmap.wait_line(lambda l: '"subscribed"' in l, 30)
        own = stack.url

        scratch = os.path.join(tmp, "browser")
        os.makedirs(scratch)
        driver = browser(scratch, reach=("127.0.0.2",))
        driver.get(own)
        wait_page(driver, "the page's snapshot", lambda s: s["ready"] and s["link_state"] == "subscribed")
        # The operator's tiles, from their server, credited.
        wait_until("tiles asked of the tile server", lambda: any(p.endswith(".png") for p in Tiles.asked), 30)
        check(driver.execute_script("return document.querySelector('.leaflet-control-attribution').textContent")
              .find("test tiles") >= 0, "the tiles' attribution is shown")

        # The fixes, a step at a time: each is on the page before the next goes, so each has a
        # time of receipt of its own; a pause in the stop makes it last over STOP_S.
        pushed = {i: [] for i in ids}
        for k in range(8):
            if k == 4:
                t_end = time.monotonic() + STOP_S + 0.2
                wait_until("the stop to last", lambda: time.monotonic() > t_end, STOP_S + 5)
            for i in ids:
                lat, lon, kn = PLAN[i][k]
                s, x = rmc("1200%02d" % (k * 3), lat, lon, kn, 30.0 + k)
                pushed[i].append(x)
                stack.feed(i, s)
            wait_page(driver, "step %d live" % k, lambda s: all(
                abs(float(s["markers"][i]["lat"]) - pushed[i][k]["lat"]) < 1e-9 and
                abs(float(s["markers"][i]["lon"]) - pushed[i][k]["lon"]) < 1e-9 for i in ids))

        # The replay's form: the range, the devices the history has in it, the stop's settings.
        driver.find_element("css selector", "#tabs button[data-tab='replay']").click()
        now = time.time()
        driver.execute_script("""
            const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('change')); };
            set('replay-from', arguments[0]); set('replay-to', arguments[1]);
            set('stop-speed', arguments[2]); set('stop-time', arguments[3]);""",
            time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now - 600)),
            time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now + 600)), str(STOP_KMH), str(STOP_S))
        driver.find_element("id", "replay-find").click()
        wait_page(driver, "both devices listed", lambda s: s["replay_devices"] == ids)
        for i in ids:
            driver.find_element("id", "pick-" + i).click()
        driver.find_element("id", "replay-load").click()
        st = wait_page(driver, "both tracks loaded", lambda s: s["replay_status"] == "16 fixes loaded" and len(s["replay_stats"]) == 2)

        # The downloads, as the page links them: each holds the fixes as pushed.
        links = {r["id"]: r["links"] for r in st["replay_stats"]}
        track = {}
        for i in ids:
            code, headers, body = fetch(links[i]["geojson"])
            check(code == 200 and "attachment" in headers.get("Content-Disposition", ""), "%s's GeoJSON: %d %r" % (i, code, headers))
            gj = json.loads(body)
            line = [f for f in gj["features"] if f["properties"].get("kind") != "outrange"][0]
            p = line["properties"]
            check(line["geometry"]["type"] == "LineString" and
                  line["geometry"]["coordinates"] == [[x["lon"], x["lat"]] for x in pushed[i]],
                  "%s's GeoJSON coordinates are the pushed fixes: %r" % (i, line["geometry"]))
            check(p["speed"] == [x["knots"] for x in pushed[i]] and p["course"] == [x["course"] for x in pushed[i]] and
                  p["fix_time"] == [time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(x["epoch"])) for x in pushed[i]],
                  "%s's speeds, courses and receiver times: %r" % (i, p))
            check(p["rx"] == sorted(p["rx"]) and len(set(p["rx"])) == 8, "%s's times of receipt, one per fix: %r" % (i, p["rx"]))
            track[i] = p
            check(abs(p["distance_m"] - sum(haversine((a["lat"], a["lon"]), (b["lat"], b["lon"]))
                                            for a, b in zip(pushed[i], pushed[i][1:]))) < 0.06, "%s's distance %r" % (i, p["distance_m"]))
            want = stops_of(p["rx"], p["speed"], STOP_KMH / KMH, STOP_S)
            check([(s["from"], s["to"]) for s in p["stops"]] == want, "%s's stops %r, expected %r" % (i, p["stops"], want))
        check(len(track["REPLAY-A"]["stops"]) == 1 and track["REPLAY-B"]["stops"] == [], "A stopped once, B never")

        gpx_path = os.path.join(tmp, "a.gpx")
        code, headers, body = fetch(links["REPLAY-A"]["gpx"])
        check(code == 200, "A's GPX: %d" % code)
        with open(gpx_path, "wb") as f:
            f.write(body)
        v = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(HERE, "gpx-1.1.xsd"), gpx_path],
                           capture_output=True, timeout=60)
        check(v.returncode == 0, "A's GPX against GPX 1.1's schema: %s" % v.stderr.decode(errors="replace"))
        pts = ET.fromstring(body).findall(".//%strk/%strkseg/%strkpt" % (GPX, GPX, GPX))
        check([(float(t.get("lat")), float(t.get("lon"))) for t in pts] == [(x["lat"], x["lon"]) for x in pushed["REPLAY-A"]],
              "A's GPX points are the pushed fixes: %r" % [(t.get("lat"), t.get("lon")) for t in pts])
        check([t.find(GPX + "time").text for t in pts] == [iso_ms(r) for r in track["REPLAY-A"]["rx"]],
              "A's GPX times are the times of receipt: %r" % [t.find(GPX + "time").text for t in pts])
        code, headers, body = fetch(links["REPLAY-A"]["csv"])
        lines = list(csv.DictReader(io.StringIO(body.decode())))
        check(code == 200 and [(float(r["lat"]), float(r["lon"]), float(r["speed_kn"])) for r in lines] ==
              [(x["lat"], x["lon"], x["knots"]) for x in pushed["REPLAY-A"]], "A's CSV: %r" % lines)

        # The figures the page shows are those of the tracks, in the unit chosen.
        for r in st["replay_stats"]:
            p = track[r["id"]]
            check(r["cells"][1] == "8" and abs(r["metres"] - p["distance_m"]) < 1e-9 and
                  abs(r["max_speed"] - max(p["speed"]) * KMH) < 1e-9 and r["cells"][3] == "%.1f km/h" % (max(p["speed"]) * KMH) and
                  r["cells"][4] == str(len(p["stops"])), "%s's figures: %r" % (r["id"], r))
        check([(s["id"], s["from"], s["to"]) for s in st["stops"]] ==
              [("REPLAY-A", s["from"], s["to"]) for s in track["REPLAY-A"]["stops"]], "the stops listed: %r" % st["stops"])

        # At a slider time, each device at its last fix received at or before it; none before its first.
        seek = "const s = document.getElementById('slider'); s.value = String(arguments[0]); s.dispatchEvent(new Event('input'));"
        times = sorted(set(t for i in ids for r in track[i]["rx"] for t in (r - 1, r, r + 1)))
        for t in times:
            driver.execute_script(seek, t)
            st = wait_page(driver, "the replay at %d" % t, lambda s: s["slider"]["value"] == max(min(t, s["slider"]["max"]), s["slider"]["min"]))
            t = st["slider"]["value"]
            for i in ids:
                rx = track[i]["rx"]
                before = [k for k, r in enumerate(rx) if r <= t]
                m = st["replay"].get(i)
                if not before:
                    check(m is None, "%s is not shown at %d, before its first fix: %r" % (i, t, m))
                    continue
                x = pushed[i][before[-1]]
                check(m is not None and m["lat"] == "%.6f" % x["lat"] and m["lon"] == "%.6f" % x["lon"] and m["rx"] == rx[before[-1]],
                      "%s at %d: %r, expected fix %d %r" % (i, t, m, before[-1], x))
        want = drawn_at(st, pushed["REPLAY-A"][-1]["lat"], pushed["REPLAY-A"][-1]["lon"])
        m = st["replay"]["REPLAY-A"]["at"]
        check(abs(m["x"] - want[0]) <= 1.5 and abs(m["y"] - want[1]) <= 1.5, "A drawn at %r, Mercator says %r" % (m, want))

        # Following A: the map keeps it at its centre.
        driver.execute_script("const f = document.getElementById('follow'); f.value = 'REPLAY-A'; f.dispatchEvent(new Event('change'));")
        t5 = track["REPLAY-A"]["rx"][5]
        driver.execute_script(seek, t5)
        x = pushed["REPLAY-A"][5]
        def centred(s):
            m, v = s["replay"]["REPLAY-A"], s["view"]
            return (m["lat"] == "%.6f" % x["lat"] and m["lon"] == "%.6f" % x["lon"] and
                    abs(m["at"]["x"] - (v["x"] + v["w"] / 2)) <= 1.5 and abs(m["at"]["y"] - (v["y"] + v["h"] / 2)) <= 1.5)
        st = wait_page(driver, "A followed: at the map's centre", centred)
        check("REPLAY-A" in st["replay_time"], "the time line names the followed device: %r" % st["replay_time"])

        # Playing at 60x runs to the end and stops there, every device at its last fix.
        driver.execute_script("const r = document.getElementById('play-rate'); r.value = '60'; r.dispatchEvent(new Event('change'));")
        driver.execute_script(seek, st["slider"]["min"])
        driver.find_element("id", "play").click()
        st = wait_page(driver, "the replay at its end", lambda s: not s["playing"] and s["slider"]["value"] == s["slider"]["max"], 60)
        for i in ids:
            check(st["replay"][i]["lat"] == "%.6f" % pushed[i][-1]["lat"], "%s at its last fix: %r" % (i, st["replay"][i]))

        # In mph, the figures follow.
        driver.execute_script("const u = document.getElementById('units'); u.value = 'mph'; u.dispatchEvent(new Event('change'));")
        st = wait_page(driver, "the figures in mph", lambda s: all(r["cells"][3].endswith(" mph") for r in s["replay_stats"]))
        for r in st["replay_stats"]:
            p = track[r["id"]]
            check(r["cells"][3] == "%.1f mph" % (max(p["speed"]) * MPH) and r["cells"][2].endswith(" mi"), "%s in mph: %r" % (r["id"], r))

        requested = requests_made(driver)
        strangers = [u for u in requested if not u.startswith(own) and not u.startswith(tile_origin + "/")
                     and not u.startswith(("data:", "chrome:", "about:"))]
        check(not strangers, "requests elsewhere than gps-map and its tile server: %r" % strangers)
        console = [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        check(not console, "the page's console: %r" % console)

        driver.quit()
        driver = None
        codes = stack.stop()
        check(codes.get("gps-map") == 0 and codes.get("gps-host") == 0, "gps-map and gps-host end with 0: %r" % codes)
        stack = None
        ok = True
        print("replay test passed: %d devices, %d fixes each, %d slider times" % (len(ids), 8, len(times)))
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
        if tiles is not None:
            tiles.shutdown()
        if ok and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("logs kept in %s" % tmp)
            if stack is not None:
                stack.logs()


if __name__ == "__main__":
    sys.exit(main())
