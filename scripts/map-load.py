#!/usr/bin/env python3
"""gps-map at the design point: gps-loadbench plays 4096 recorders at 10 Hz through gps-host while
gps-map is subscribed to every recorder of the host's status (and, with --history, records every
fix). Says how many events gps-map received, whether its link was ever cut, what its history
recorded or lost, and the CPU its threads took during the load.

  scripts/map-load.py [--build-dir build/default] [--recorders 4096] [--rate 10] [--duration 10]
                      [--history] [--keep DIR]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{thread name: seconds of CPU} of a process, threads of one name added together."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                s = f.read()
        except OSError:
            continue
        name = s[s.index("(") + 1:s.rindex(")")]
        fields = s[s.rindex(")") + 2:].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICK
    return out


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


class Page(threading.Thread):
    """A page watching the event stream: reads every message, as a browser would, and counts them."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.messages, self.bytes, self.updates = url, 0, 0, 0

    def run(self):
        try:
            with urllib.request.urlopen(self.url + "events", timeout=30) as r:
                for line in r:
                    if line.startswith(b"data: "):
                        self.messages += 1
                        self.bytes += len(line)
                        self.updates += line.startswith(b'data: {"type":"update"')
        except Exception:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build/default")
    ap.add_argument("--recorders", type=int, default=4096)
    ap.add_argument("--rate", type=float, default=10)
    ap.add_argument("--duration", type=float, default=10)
    ap.add_argument("--history", action="store_true")
    ap.add_argument("--keep")
    ap.add_argument("--pages", type=int, default=1, help="pages watching the event stream")
    ap.add_argument("--send-queue-bytes", type=int, help="the host's per-link send queue")
    args = ap.parse_args()
    bench = os.path.join(args.build_dir, "tools", "load", "gps-loadbench")
    gmap = os.path.join(args.build_dir, "tools", "map", "gps-map")
    work = args.keep or tempfile.mkdtemp(prefix="gps-map-load-")
    os.makedirs(work, exist_ok=True)
    run_dir = os.path.join(work, "bench")
    # One idle client holds the bench for --idle-settle seconds after the recorders connect and
    # before the load: gps-map logs in and subscribes then.
    lb = subprocess.Popen([bench, "--recorders", str(args.recorders), "--rate", str(args.rate),
                           "--duration", str(args.duration), "--subscribers-all", "1", "--idle", "1",
                           "--idle-settle", "15", "--dir", run_dir] +
                          (["--send-queue-bytes", str(args.send_queue_bytes)] if args.send_queue_bytes else []),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = os.path.join(run_dir, "ready.json")
    deadline = time.monotonic() + 120
    while not os.path.exists(ready):
        if lb.poll() is not None or time.monotonic() > deadline:
            print(lb.stdout.read())
            print("map-load: the bench's host did not start")
            return 1
        time.sleep(0.1)
    time.sleep(0.5)
    cmd = [gmap, "--ctl-socket", os.path.join(run_dir, "ctl", "ctl.sock"), "--listen", "127.0.0.1:0",
           "--max-devices", str(max(args.recorders, 1))]
    if args.history:
        cmd += ["--history", os.path.join(work, "history.sqlite")]
    m = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "gps-map.err"), "w"), text=True)
    url = json.loads(m.stdout.readline())["listening"]
    line = m.stdout.readline()
    if '"subscribed"' not in line:
        print("map-load: gps-map did not subscribe: %r" % line)
        return 1
    print("gps-map subscribed to %d devices" % len(json.loads(line)["devices"]))
    pages = [Page(url) for _ in range(args.pages)]
    for p in pages:
        p.start()
    # The load starts once the bench's settle time is over: measured from the first event on.
    before = None
    t_before = 0
    samples = []
    # The CPU is read each second while the link is up: the parser thread ends with the link.
    while lb.poll() is None:
        s = get(url + "api/stats")
        cpu = thread_cpu(m.pid)
        if before is None and s["events_received"] > 0:
            before, t_before = cpu, time.monotonic()
        if before is not None:
            samples.append((s, cpu, time.monotonic()))
        time.sleep(1)
    final_count = max((x[0]["events_received"] for x in samples), default=0)
    _, after, t_after = next(x for x in samples if x[0]["events_received"] == final_count) if samples else \
        (None, thread_cpu(m.pid), time.monotonic())
    time.sleep(1.5)  # the last batch, the history's last commit
    s = get(url + "api/stats")
    # The link's cuts while the load ran: the host ends with the bench, which cuts the link once
    # at the end.
    final = s["events_received"]
    sent = int(args.recorders * args.rate * args.duration)
    cuts = s["link"]["cuts"] - (1 if s["link"]["state"] != "subscribed" else 0)
    bench_out = lb.stdout.read()
    m.send_signal(signal.SIGTERM)
    m.wait(30)
    err = open(os.path.join(work, "gps-map.err")).read()
    wall = t_after - t_before
    open(os.path.join(work, "bench.out"), "w").write(bench_out)
    for line in bench_out.splitlines():
        if line.startswith("generator:"):
            sent = int(line.split()[1])  # what the recorders sent, on a busy machine maybe less than asked
        if any(line.strip().startswith(w) for w in ("generator:", "all-device subscribers", "machine:")):
            print("bench: " + line.strip())
    print("gps-map: received %d events of %d sent, %d fixes applied; link cuts during the load: %d" %
          (s["events_received"], sent, s["events"], cuts))
    for i, p in enumerate(pages):
        print("page %d: %d messages (%d batches), %.1f MB" % (i, p.messages, p.updates, p.bytes / 1e6))
    if s["history"] is not None:
        h = s["history"]
        print("history: recorded %d fixes, dropped %d, lost to write errors %d" %
              (h["recorded"], h["dropped"], h["failed"]))
    peak = max((x[0]["events_per_s"] for x in samples), default=0)
    print("bytes read ahead of the parser, at most: %.1f MB" % (s["link_pipe_high_bytes"] / 1e6))
    print("events/s at most %d; over %.1f s of load, CPU per thread (%% of one core):" % (peak, wall))
    total = 0
    for name in sorted(after):
        used = after[name] - before.get(name, 0) if before else 0
        total += used
        if used > 0.005 * wall:
            print("  %-16s %5.1f%%" % (name, 100 * used / wall))
    print("  %-16s %5.1f%%" % ("all", 100 * total / wall))
    print("loadavg: %s" % open("/proc/loadavg").read().strip())
    print("gps-map's log:\n" + err)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if cuts == 0 and final == sent else 1


if __name__ == "__main__":
    sys.exit(main())
