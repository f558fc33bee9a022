#!/usr/bin/env python3
"""The map at the design point: gps-host with 4096 listening recorders, each fed 10 RMC sentences a
second of a vehicle driving its own round (20 to 60 km/h, over a city's 40 km), gps-map on every
recorder of the host's status, and headless Chromium on gps-map's page measured by
page_frame_rate.py (frames a second, main-thread time, renderer CPU) while the feed is alive. The
CPU of gps-map, gps-host and the feeders over the same seconds comes with it.

  tests/map/design_point.py --build-dir build/default [--recorders 4096] [--rate 10] [--seconds 20]
      [--feeders 4] [--map-arg ARG ...] [--taskset CPUS]
Measurement, not a test: it prints JSON and exits 0 when it could measure.
"""
import argparse
import json
import math
import multiprocessing
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import map_harness as h  # noqa: E402
import page_frame_rate as fps  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ
    except OSError:
        return 0.0


def route(index):
    """A vehicle's round: centre, radius (degrees of latitude), angular speed (rad/s), phase."""
    rnd = random.Random(index)
    lat0 = 31.0 + rnd.random() * 0.36
    lon0 = 121.25 + rnd.random() * 0.42
    radius_m = 300 + rnd.random() * 2700
    speed_ms = (20 + rnd.random() * 40) / 3.6
    return lat0, lon0, radius_m, speed_ms / radius_m, rnd.random() * 2 * math.pi


def feeder(endpoints, first, rate, stop_at, ready):
    socks = []
    for addr in endpoints:
        host, port = addr.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), 10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    routes = [route(first + i) for i in range(len(socks))]
    ready.wait()
    period = 1.0 / rate
    slices = 10
    t0 = time.time()
    k = 0
    while time.time() < stop_at:
        for part in range(slices):
            due = t0 + k * period + part * period / slices
            delay = due - time.time()
            if delay > 0:
                time.sleep(delay)
            now = time.time()
            tm = time.gmtime(now)
            hhmmss = time.strftime("%H%M%S", tm) + ".%02d" % int((now % 1) * 100)
            date = time.strftime("%d%m%y", tm)
            for i in range(part, len(socks), slices):
                lat0, lon0, r, w, ph = routes[i]
                a = ph + w * (now - t0)
                lat = lat0 + r * math.sin(a) / 111195.0
                lon = lon0 + r * math.cos(a) / (111195.0 * math.cos(math.radians(lat0)))
                course = (math.degrees(-a)) % 360
                knots = r * w / 0.514444
                la, lo = abs(lat), abs(lon)
                body = "GPRMC,%s,A,%02d%07.4f,N,%03d%07.4f,E,%.1f,%.1f,%s,,,A" % (
                    hhmmss, int(la), (la - int(la)) * 60, int(lo), (lo - int(lo)) * 60, knots, course, date)
                cs = 0
                for ch in body.encode():
                    cs ^= ch
                try:
                    socks[i].sendall(("$%s*%02X\r\n" % (body, cs)).encode())
                except OSError:
                    pass
        k += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--recorders", type=int, default=4096)
    ap.add_argument("--rate", type=float, default=10)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--feeders", type=int, default=4)
    ap.add_argument("--map-arg", action="append", default=[])
    ap.add_argument("--taskset", help="CPUs for Chromium (as taskset -c takes them)")
    ap.add_argument("--no-page", action="store_true", help="no browser: gps-map and the feed alone")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="gps-map-design-")
    ids = ["NVR-%04d" % i for i in range(args.recorders)]
    stack = h.Stack(args.build_dir, tmp, ids, map_args=args.map_arg)
    procs = []
    try:
        h.wait_until("gps-map's subscription", lambda: any('"subscribed"' in l for l in stack.gmap.lines), 120)
        eps = [stack.status["recorders"][i]["endpoint"] for i in ids]
        ready = multiprocessing.Event()
        total = args.seconds * 2 + 60
        stop_at = time.time() + total
        per = math.ceil(len(eps) / args.feeders)
        for f in range(args.feeders):
            p = multiprocessing.Process(target=feeder, args=(eps[f * per:(f + 1) * per], f * per, args.rate, stop_at, ready))
            p.start()
            procs.append(p)
        time.sleep(2)
        ready.set()
        pids = {"gps-map": stack.gmap.p.pid, "gps-host": stack.host.p.pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        feed0 = sum(cpu_seconds(p.pid) for p in procs)
        t0 = time.monotonic()
        if args.taskset:
            os.sched_setaffinity(0, {int(c) for c in args.taskset.split(",")})
        if args.no_page:
            time.sleep(args.seconds * 2)
            out = {}
        else:
            out = fps.run(stack.url, args.recorders, args.seconds)
        wall = time.monotonic() - t0
        out["cpu"] = {k: round((cpu_seconds(p) - cpu0[k]) / wall, 3) for k, p in pids.items()}
        out["cpu"]["feeders"] = round((sum(cpu_seconds(p.pid) for p in procs) - feed0) / wall, 3)
        code, _, body = stack.get("api/stats")
        out["gps_map_stats"] = json.loads(body) if code == 200 else code
        out["link_changes"] = [json.loads(l)["link"] for l in stack.gmap.lines if l.startswith('{"link"')]
        print(json.dumps(out, indent=2))
    finally:
        for p in procs:
            p.terminate()
            p.join()
        stack.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
