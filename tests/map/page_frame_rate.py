#!/usr/bin/env python3
"""The map page's frame rate and CPU in headless Chromium while its feed is alive: opens the page
at URL, waits for DEVICES markers known to the page, then for each view (the whole fleet fitted,
clustered; a close view with labels and tracks) counts animation frames and the longest gap
between two, and reads the page's main-thread time (Chromium's Performance.getMetrics) and the
CPU of Chromium's renderer processes over the same seconds.

  page_frame_rate.py --url http://127.0.0.1:8980/ [--devices 4096] [--seconds 20] [--json]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HZ = os.sysconf("SC_CLK_TCK")


def renderer_cpu(root_pid):
    """CPU seconds so far of every Chromium process under root_pid that is a renderer or the GPU
    (compositing) process."""
    total = 0.0
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                st = f.read()
            ppid = int(st.rsplit(")", 1)[1].split()[1])
            kids.setdefault(ppid, []).append(int(pid))
        except OSError:
            pass
    todo, seen = [root_pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(kids.get(p, []))
    for p in seen:
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                cmd = f.read().decode(errors="replace")
            if "--type=renderer" not in cmd and "--type=gpu-process" not in cmd:
                continue
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / HZ
        except OSError:
            pass
    return total


COUNT_FRAMES = """
window.__frames = {n: 0, last: 0, worst: 0, gaps: []};
const f = window.__frames;
function tick(t) {
  if (f.last) { const g = t - f.last; f.gaps.push(g); if (g > f.worst) f.worst = g; }
  f.last = t; f.n++;
  if (!f.stop) requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""


def metrics(driver):
    m = driver.execute_cdp_cmd("Performance.getMetrics", {})
    return {x["name"]: x["value"] for x in m["metrics"]}


def measure(driver, seconds, chromium_pid):
    driver.execute_script("if (window.__frames) window.__frames.stop = true;")
    time.sleep(0.1)
    driver.execute_script(COUNT_FRAMES)
    m0, c0, t0 = metrics(driver), renderer_cpu(chromium_pid), time.monotonic()
    time.sleep(seconds)
    f = driver.execute_script("window.__frames.stop = true; const f = window.__frames;"
                              "const g = f.gaps.slice().sort((a, b) => a - b);"
                              "return {n: f.n, worst: f.worst, p95: g[Math.floor(g.length * 0.95)] || 0};")
    m1, c1, t1 = metrics(driver), renderer_cpu(chromium_pid), time.monotonic()
    wall = t1 - t0
    return {
        "fps": round(f["n"] / wall, 1),
        "worst_frame_ms": round(f["worst"], 1),
        "p95_frame_ms": round(f["p95"], 1),
        "main_thread_busy": round((m1["TaskDuration"] - m0["TaskDuration"]) / wall, 3),
        "script_s_per_s": round((m1["ScriptDuration"] - m0["ScriptDuration"]) / wall, 3),
        "renderer_cpu": round((c1 - c0) / wall, 3),
        "seconds": round(wall, 1),
    }


def run(url, devices, seconds):
    """The figures of both views, as a dict."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    scratch = tempfile.mkdtemp(prefix="gps-map-fps-")
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for a in ["--headless=new", "--disable-gpu", "--window-size=1400,850", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--no-default-browser-check",
              "--user-data-dir=" + os.path.join(scratch, "profile")]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    service = Service(shutil.which("chromedriver"), env=dict(os.environ, TMPDIR=scratch))
    driver = webdriver.Chrome(service=service, options=o)
    try:
        driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "threadTicks"})
        driver.get(url)
        deadline = time.monotonic() + 120
        n = 0
        while time.monotonic() < deadline:
            n = driver.execute_script("return window.gpsMap ? window.gpsMap.live.markers.size : 0")
            if n >= devices:
                break
            time.sleep(0.5)
        else:
            raise RuntimeError("the page has %d markers, not %d" % (n, devices))
        time.sleep(2)  # the markers' first clustering, in chunks
        chromium_pid = service.process.pid
        out = {}
        driver.execute_script("document.getElementById('fit').click()")
        time.sleep(1)
        out["fleet"] = measure(driver, seconds, chromium_pid)
        out["fleet"]["zoom"] = driver.execute_script("return gpsMap.map.getZoom()")
        out["fleet"]["clusters"] = driver.execute_script("return document.querySelectorAll('.marker-cluster').length")
        # Close: a device's neighbourhood at zoom 15, labels and tracks drawn.
        driver.execute_script("""const m = gpsMap.map, f = gpsMap.fleet; const d = Array.from(f.devices.values()).find(x => x.has_fix);
                                 m.setView([d.lat, d.lon], 15, {animate: false});""")
        time.sleep(1)
        out["close"] = measure(driver, seconds, chromium_pid)
        out["close"]["zoom"] = 15
        out["close"]["markers_in_view"] = driver.execute_script("return document.querySelectorAll('.dev').length")
        out["close"]["tracks"] = driver.execute_script("return gpsMap.live.tracks.size")
        out["devices"] = driver.execute_script("return gpsMap.fleet.devices.size")
        out["events_per_s"] = driver.execute_script("return document.getElementById('rate').textContent")
        out["cores"] = len(os.sched_getaffinity(0))
        out["load_average"] = [round(x, 2) for x in os.getloadavg()]
        return out
    finally:
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--devices", type=int, default=4096)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    out = run(args.url, args.devices, args.seconds)
    print(json.dumps(out, indent=None if args.json else 2))


if __name__ == "__main__":
    main()
