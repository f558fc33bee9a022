#!/usr/bin/env python3
"""gps-map's server through gps-host, without a browser: fixes pushed as NMEA come back from
/api/track exactly (GeoJSON, GPX valid against GPX 1.1's schema, CSV), bad questions get a 400
with the reason, a restart keeps the history, --keep-days removes old day files, a full disk is
counted and logged while the live map goes on; and over TLS with a login: no session refused, a
wrong password counted and slowed, the right one admitted with a cookie that is HttpOnly, Secure
and SameSite; --tiles widens the page's policy for its tile server alone.

  map_server_test.py --build-dir DIR [--keep]
"""
import argparse
import http.client
import json
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Proc, check, fail, rmc, start_host, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Client:
    """HTTP(S) requests to one gps-map, with its session cookie once it has one."""

    def __init__(self, url, ca=None):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.tls = u.hostname, u.port, u.scheme == "https"
        self.ctx = ssl.create_default_context(cafile=ca) if self.tls else None
        self.cookie = None

    def request(self, method, path, body=None, headers=None):
        if self.tls:
            c = http.client.HTTPSConnection(self.host, self.port, timeout=30, context=self.ctx)
        else:
            c = http.client.HTTPConnection(self.host, self.port, timeout=30)
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def json(self, path, status=200):
        s, h, data = self.request("GET", path)
        check(s == status, "GET %s: %d, expected %d: %r" % (path, s, status, data[:300]))
        return json.loads(data)


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + ".%03dZ" % (ms % 1000)


def start_map(bin_map, tmp, n, args, preexec_fn=None):
    m = Proc([bin_map, "--listen", "127.0.0.1:0"] + args, os.path.join(tmp, "gps-map-%s.err" % n),
             stdout=subprocess.PIPE, preexec_fn=preexec_fn)
    url = json.loads(m.wait_line(lambda l: "listening" in l, 30))["listening"]
    return m, url


def history_part(bin_host, bin_map, tmp, procs):
    ids = ["NVR-A", "NVR-B"]
    host, status = start_host(bin_host, tmp, ids)
    procs.append(host)
    hist_dir = os.path.join(tmp, "history")
    os.makedirs(hist_dir)
    now_ms = int(time.time() * 1000)
    # Days kept and days removed by --keep-days 2 at the start: today and yesterday stay.
    day = lambda back: time.strftime("%Y-%m-%d", time.gmtime(now_ms / 1000 - back * 86400))
    for back in (1, 2, 9):
        open(os.path.join(hist_dir, "h-%s.sqlite" % day(back)), "w").close()
    hist = ["--ctl-socket", os.path.join(tmp, "ctl", "ctl.sock"), "--history", os.path.join(hist_dir, "h.sqlite"),
            "--keep-days", "2"]
    gmap, url = start_map(bin_map, tmp, 1, hist)
    procs.append(gmap)
    gmap.wait_line(lambda l: '"subscribed"' in l, 30)
    files = sorted(os.listdir(hist_dir))
    check("h-%s.sqlite" % day(1) in files and "h-%s.sqlite" % day(0) in files, "today and yesterday kept: %r" % files)
    check("h-%s.sqlite" % day(2) not in files and "h-%s.sqlite" % day(9) not in files,
          "the days before them removed: %r" % files)
    check("older than --keep-days 2" in gmap.err_text(), "the removal is logged: %r" % gmap.err_text())
    web = Client(url)
    s, h, page = web.request("GET", "/")
    check(s == 200 and h["content-security-policy"].startswith("default-src 'none'") and
          "img-src 'self' data:;" in h["content-security-policy"], "the page's policy without --tiles: %r" % h)

    feeds = {}
    for i in ids:
        addr, p = status["recorders"][i]["endpoint"].rsplit(":", 1)
        feeds[i] = socket.create_connection((addr, int(p)), 10)
    pushed = {"NVR-A": [], "NVR-B": []}
    t_from = int(time.time() * 1000) - 1000
    text = {"NVR-A": "", "NVR-B": ""}
    for k in range(12):
        s_, x = rmc("1200%02d" % k, 31.45 + 0.0001 * k, 121.52 - 0.0002 * k, 12.5 + k / 10, 45.0 + k)
        text["NVR-A"] += s_
        pushed["NVR-A"].append(x)
        if k % 3 == 0:
            s_, x = rmc("1200%02d" % k, -33.86 - 0.001 * k, 151.2, 0.0, 0.0)
            text["NVR-B"] += s_
            pushed["NVR-B"].append(x)
    for i in ids:
        feeds[i].sendall(text[i].encode())
    wait_until("every fix on the live map", lambda: web.json("/api/stats")["events"] >= 16, 30)
    live = {d["id"]: d for d in web.json("/state")["devices"]}

    def track(i, fmt="geojson", t_to=None, extra=""):
        t_to = t_to or int(time.time() * 1000) + 1000
        return web.request("GET", "/api/track?id=%s&from=%s&to=%s&format=%s%s" %
                           (urllib.parse.quote(i), iso(t_from), iso(t_to), fmt, extra))

    def geojson_points(i):
        s_, h_, data = track(i)
        check(s_ == 200 and h_["content-type"] == "application/geo+json", "GeoJSON of %s: %d %r" % (i, s_, data[:200]))
        check(h_["content-disposition"].startswith('attachment; filename="%s_' % i), "a download: %r" % h_)
        f = json.loads(data)["features"][0]
        return f, list(zip(f["geometry"]["coordinates"], f["properties"]["speed"], f["properties"]["course"],
                           f["properties"]["fix_time"]))

    def check_exact(i, when):
        f, pts = geojson_points(i)
        check(len(pts) == len(pushed[i]), "%s %s: %d fixes, %d pushed" % (when, i, len(pts), len(pushed[i])))
        for (c, speed, course, fix_time), x in zip(pts, pushed[i]):
            check(abs(c[1] - x["lat"]) < 1e-6 and abs(c[0] - x["lon"]) < 1e-6 and abs(speed - x["knots"]) < 1e-6
                  and abs(course - x["course"]) < 1e-6 and fix_time == x["time"].replace(" ", "T") + "Z",
                  "%s %s: %r, pushed %r" % (when, i, (c, speed, course, fix_time), x))
        return f

    f = check_exact("NVR-A", "through gps-host")
    check_exact("NVR-B", "through gps-host")
    # The last fix exported is the live map's, to the digit.
    s_, h_, raw = track("NVR-A")
    last_lat = raw.decode().split('"coordinates":[')[1].split("]]")[0].split("[")[-1].split(",")[1]
    check(last_lat == "%.6f" % live["NVR-A"]["lat"] or last_lat == json.dumps(live["NVR-A"]["lat"]) or
          float(last_lat) == live["NVR-A"]["lat"], "the export's last latitude %s, the live one %r" %
          (last_lat, live["NVR-A"]["lat"]))
    p = f["properties"]
    check(p["distance_m"] > 0 and abs(p["max_speed_kn"] - 13.6) < 1e-6, "distance and maximum speed: %r" %
          {k: p[k] for k in ("distance_m", "max_speed_kn")})

    s_, h_, gpx = track("NVR-A", "gpx")
    check(s_ == 200 and h_["content-type"] == "application/gpx+xml", "GPX: %d" % s_)
    gpx_path = os.path.join(tmp, "a.gpx")
    open(gpx_path, "wb").write(gpx)
    r = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(HERE, "gpx-1.1.xsd"), gpx_path],
                       capture_output=True, text=True)
    check(r.returncode == 0, "the GPX is valid GPX 1.1: %s" % r.stderr)
    check(gpx.count(b"<trkpt ") == 12, "a track point per fix")
    s_, h_, csv = track("NVR-B", "csv")
    lines = csv.decode().splitlines()
    check(s_ == 200 and lines[0] == "id,rx,fix_time,lat,lon,speed_kn,course,status" and len(lines) == 5,
          "CSV: %r" % lines)

    for q, why in (("id=&from=%s&to=%s" % (iso(t_from), iso(t_from + 1000)), "id: missing"),
                   ("id=NVR-A&from=2024-05-01T12:00:00&to=%s" % iso(t_from), "from: not a UTC time"),
                   ("id=NVR-A&from=%s&to=%s" % (iso(t_from), iso(t_from)), "to <= from"),
                   ("id=NVR-A&from=2024-01-01T00:00:00Z&to=2024-03-01T00:00:00Z", "31 days"),
                   ("id=NVR-A&from=%s&to=%s&format=kml" % (iso(t_from), iso(t_from + 1000)), "format"),
                   ("id=NVR-A&from=%s&to=%s&stop_kn=-1" % (iso(t_from), iso(t_from + 1000)), "stop_kn")):
        s_, h_, data = web.request("GET", "/api/track?" + q)
        check(s_ == 400 and why in json.loads(data)["error"], "%s: %d %r" % (q, s_, data))
    s_, h_, data = track("NVR-Z")
    check(s_ == 404 and "no device NVR-Z" in json.loads(data)["error"], "an unknown device: %d %r" % (s_, data))
    listed = web.json("/api/devices?from=%s&to=%s" % (iso(t_from), iso(int(time.time() * 1000) + 1000)))
    check(sorted(d["id"] for d in listed["devices"]) == ids, "the devices of the history: %r" % listed)

    # A restart keeps the history.
    check(gmap.stop() == 0, "gps-map ends with 0 on SIGTERM")
    procs.remove(gmap)
    gmap, url = start_map(bin_map, tmp, 2, hist)
    procs.append(gmap)
    web = Client(url)
    check_exact("NVR-A", "after a restart")
    gmap.wait_line(lambda l: '"subscribed"' in l, 30)
    check(gmap.stop() == 0, "gps-map ends with 0 on SIGTERM")
    procs.remove(gmap)

    # A full disk: no file may grow past 40 KB (a file-size limit: the day file, its WAL and its
    # shared memory of 32 KB start below it), and the live map goes on.
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (40960, 40960))
    gmap, url = start_map(bin_map, tmp, 3, hist, preexec_fn=limit)
    procs.append(gmap)
    web = Client(url)
    gmap.wait_line(lambda l: '"subscribed"' in l, 30)
    sent = []

    def one_more_then_stats():
        # A fix, then a question for the track, which has the writer write what it holds: one
        # batch a turn, until the file may grow no more.
        s_, x = rmc("1201%02d" % (len(sent) % 60), 31.46 + 0.0001 * len(sent), 121.53, 20.0, 90.0)
        feeds["NVR-A"].sendall(s_.encode())
        sent.append(x)
        wait_until("the fix on the live map", lambda: abs(
            {d["id"]: d for d in web.json("/state")["devices"]}["NVR-A"]["lat"] - x["lat"]) < 1e-6, 30)
        track("NVR-A")
        s2 = web.json("/api/stats")
        return s2 if s2["history"]["failed"] > 0 else None
    st = wait_until("a failed write counted", one_more_then_stats, 90, 0)
    check(st["history"]["write_errors"] >= 1, "%r" % st["history"])
    check("history: cannot write" in gmap.err_text(), "and logged: %r" % gmap.err_text())
    s_, x = rmc("120200", 31.47, 121.54, 1.0, 1.0)
    feeds["NVR-A"].sendall(s_.encode())
    wait_until("the map going on", lambda: abs(
        {d["id"]: d for d in web.json("/state")["devices"]}["NVR-A"]["lat"] - x["lat"]) < 1e-6, 30)
    check(web.json("/api/stats")["link"]["cuts"] == 0, "the link was never cut")
    check(gmap.stop() == 0, "gps-map ends with 0 on SIGTERM")
    procs.remove(gmap)
    for f_ in feeds.values():
        f_.close()


def login_part(bin_map, tmp, procs):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    users = os.path.join(tmp, "users")
    for user, pw in (("alice", "correct horse battery"), ("bob", "another password")):
        r = subprocess.run([bin_map, "passwd", "--users", users, user], input=pw + "\n", capture_output=True, text=True)
        check(r.returncode == 0, "gps-map passwd: %s" % r.stderr)
    check("correct horse" not in open(users).read(), "the users file holds no password")
    check(os.stat(users).st_mode & 0o777 == 0o600, "the users file is 0600")
    r = subprocess.run([bin_map, "passwd", "--users", users, "carol"], input="short\n", capture_output=True, text=True)
    check(r.returncode == 1 and "at least 8" in r.stderr, "a short password refused: %r" % r.stderr)

    gmap, url = start_map(bin_map, tmp, "tls", ["--tls-cert", cert, "--tls-key", key, "--users", users,
                                                "--connect", "127.0.0.1:9", "--subscribe", "NVR-A",
                                                "--tiles", "https://{s}.tiles.example.org/{z}/{x}/{y}.png",
                                                "--tiles-attribution", "(c) Example"])
    procs.append(gmap)
    check(url.startswith("https://127.0.0.1:"), "served over HTTPS: %s" % url)
    web = Client(url, ca=cert)
    s, h, _ = web.request("GET", "/")
    check(s == 303 and h["location"] == "login", "the page without a session: %d %r" % (s, h))
    for path in ("/api/config", "/events", "/state", "/api/stats", "/api/track?id=A"):
        s, h, data = web.request("GET", path)
        check(s == 401 and json.loads(data)["error"] == "no session", "%s without a session: %d %r" % (path, s, data))
    s, h, data = web.request("GET", "/assets/leaflet/leaflet.js")
    check(s == 200 and b"Leaflet" in data[:2000] and h["content-type"].startswith("text/javascript"),
          "Leaflet is served: %d %r" % (s, h))
    s, h, data = web.request("GET", "/assets/../CMakeCache.txt")
    check(s == 404, "nothing but the assets: %d" % s)
    s, h, data = web.request("GET", "/login")
    check(s == 200 and b'name="password"' in data and "form-action 'self'" in h["content-security-policy"],
          "the login page: %d" % s)
    plain = Client(url.replace("https://", "http://"))
    try:
        s, _, _ = plain.request("GET", "/")
        fail("plain HTTP answered on the TLS port: %d" % s)
    except (http.client.HTTPException, ConnectionError, OSError):
        pass

    form = {"Content-Type": "application/x-www-form-urlencoded"}
    body = lambda u, p: urllib.parse.urlencode({"user": u, "password": p})
    t0 = time.monotonic()
    s, h, data = web.request("POST", "/login", body("alice", "wrong"), form)
    check(s == 401 and b"Wrong user or password" in data and "set-cookie" not in h, "a wrong password: %d" % s)
    s, h, data = web.request("POST", "/login", body("alice", "correct horse battery"), form)
    check(s == 429 and int(h["retry-after"]) >= 1, "the next attempt at once must wait: %d %r" % (s, h))
    check("login failed for user \"alice\" from 127.0.0.1" in gmap.err_text(), "logged: %r" % gmap.err_text())

    def admitted():
        s_, h_, _ = web.request("POST", "/login", body("alice", "correct horse battery"), form)
        return (s_, h_) if s_ == 303 else None
    s, h = wait_until("the login once the wait is over", admitted, 30, 0.25)
    check(time.monotonic() - t0 >= 1.0, "not before a second after the failure")
    cookie = h["set-cookie"]
    flags = [f.strip() for f in cookie.split(";")]
    check(flags[0].startswith("gps_map_session=") and len(flags[0]) == len("gps_map_session=") + 64 and
          "HttpOnly" in flags and "Secure" in flags and "SameSite=Strict" in flags and "Path=/" in flags,
          "the cookie's flags: %r" % cookie)
    check(h["location"] == "./", "back to the map: %r" % h)
    web.cookie = flags[0]
    cfg = web.json("/api/config")
    check(cfg["login"] is True and cfg["user"] == "alice", "the config: %r" % cfg)
    check(cfg["tiles"] == {"url": "https://{s}.tiles.example.org/{z}/{x}/{y}.png", "attribution": "(c) Example",
                           "max_zoom": 19}, "the tiles: %r" % cfg["tiles"])
    s, h, page = web.request("GET", "/")
    csp = h["content-security-policy"]
    check(s == 200 and "img-src 'self' data: https://*.tiles.example.org;" in csp and "connect-src 'self';" in csp,
          "the page, with its policy widened for the tile server alone: %d %r" % (s, csp))
    st = web.json("/api/stats")
    check(st["logins"]["failed"] == 1 and st["logins"]["ok"] == 1 and st["logins"]["throttled"] >= 1,
          "the logins counted: %r" % st["logins"])
    s, h, _ = web.request("POST", "/logout")
    check(s == 303 and "Max-Age=0" in h.get("set-cookie", ""), "logout: %d %r" % (s, h))
    s, h, data = web.request("GET", "/api/config")
    check(s == 401, "the session ended: %d" % s)
    check(gmap.stop() == 0, "gps-map ends with 0 on SIGTERM")
    procs.remove(gmap)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    bin_host = os.path.join(args.build_dir, "host", "gps-host")
    bin_map = os.path.join(args.build_dir, "tools", "map", "gps-map")
    tmp = tempfile.mkdtemp(prefix="gps-map-server-test-")
    procs = []
    ok = False
    try:
        history_part(bin_host, bin_map, tmp, procs)
        login_part(bin_map, tmp, procs)
        ok = True
        print("map server test passed")
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        return 1
    except Exception:
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        for p in reversed(procs):
            p.stop()
        if ok and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("logs kept in %s" % tmp)
            for name in sorted(os.listdir(tmp)):
                if name.endswith(".err"):
                    print("--- %s (end)" % name)
                    print(open(os.path.join(tmp, name), errors="replace").read()[-3000:])


if __name__ == "__main__":
    sys.exit(main())
