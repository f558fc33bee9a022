#!/usr/bin/env python3
"""A bounded soak of gps-host on loopback (driven by scripts/soak.sh).

Steady recorders stream numbered RMC fixes at the given rate to their listening sources, and
healthy GPS clients, subscribed before the first fix, must receive every one of them in order.
Around them, at random: clients that log in, subscribe, unsubscribe and close (some inside a
package), a platform link that comes and goes, settings commands over the control socket, and a
recorder whose stream reconnects. Every event, forwarded fix and control answer must be strict
JSON (valid UTF-8, no NaN or Infinity). The host's RSS and open descriptors are sampled every
--sample seconds; after the warm-up they must not grow. A sanitizer report in the host's output,
or a host that does not stop cleanly on SIGTERM, fails the run.

Exit status 0 when every check passed, 1 otherwise; the figures are printed as one JSON line.
"""

import argparse
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "pyclient"))
import gps_wire_client as w  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "ERROR: UndefinedBehaviorSanitizer")


class Soak:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.failures = []
        self.figures = {"fixes_sent": 0, "fixes_sent_reconnecting": 0, "events_checked": 0, "fixes_forwarded_checked": 0,
                        "churn_logins": 0, "churn_closes_inside_package": 0, "subscriptions": 0,
                        "ctl_commands": 0, "recorder_reconnects": 0, "samples": []}
        self.sent = {}  # steady device -> count of fixes written
        self.rng = random.Random(args.seed)

    def fail(self, why):
        with self.lock:
            if len(self.failures) < 20:
                self.failures.append(why)

    def count(self, key, n=1):
        with self.lock:
            self.figures[key] += n

    # --- the host -------------------------------------------------------------------------
    def start_host(self):
        a = self.args
        self.dir = tempfile.mkdtemp(prefix="gps-soak-")
        work = os.path.join(self.dir, "work")
        os.makedirs(os.path.join(work, "var", "platform"))
        with open(os.path.join(work, "var", "platform", "gps_config.json"), "w") as f:
            f.write('{"url":"none://soak/","interval":0}')
        self.steady = ["SOAK-%d" % i for i in range(a.recorders)]
        self.churny = "SOAK-RECONNECT"
        cmd = [a.host, "--listen", "127.0.0.1:0", "--local-id", "GPS-SOAK", "--workdir", work,
               "--ctl-socket", os.path.join(self.dir, "ctl", "ctl.sock"),
               "--ready-file", os.path.join(self.dir, "ready.json"),
               "--log-file", os.path.join(self.dir, "host.log"), "--log-min-level", "failure",
               "--package-timeout", "5", "--login-timeout", "5"]
        for rid in self.steady + [self.churny]:
            cmd += ["--recorder", "%s=listen:127.0.0.1:0,pieces=16-200,seed=%d" % (rid, len(rid))]
        self.stderr_path = os.path.join(self.dir, "host.stderr")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=self.stderr, stderr=self.stderr)
        ready = os.path.join(self.dir, "ready.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("gps-host did not start; see %s" % self.stderr_path)
            time.sleep(0.05)
        time.sleep(0.05)
        with open(ready) as f:
            st = json.load(f)
        self.links = st["links"]
        self.ctl_path = st["ctl_socket"]
        self.rec_ports = {rid: int(r["endpoint"].rsplit(":", 1)[1]) for rid, r in st["recorders"].items()}

    def stop_host(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = "killed after 60 s"
        self.stderr.close()
        if rc != 0:
            self.fail("gps-host ended with status %s" % rc)
        with open(self.stderr_path, errors="replace") as f:
            for line in f:
                if any(m in line for m in SANITIZER_MARKS):
                    self.fail("sanitizer report: " + line.strip())
                    break

    def sample(self, label):
        pid = self.proc.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        s = {"t": round(time.monotonic() - self.t0, 1), "rss_kb": rss, "fds": fds, "phase": label}
        with self.lock:
            self.figures["samples"].append(s)
        return s

    # --- checks -----------------------------------------------------------------------------
    def strict_json(self, raw, what):
        if raw is None:
            self.fail("%s without data" % what)
            return None
        raw = raw.rstrip(b"\0")

        def refuse(name):
            raise ValueError("not JSON: " + name)
        try:
            return json.loads(raw.decode("utf-8", errors="strict"), parse_constant=refuse)
        except ValueError as e:
            self.fail("%s is not strict JSON (%s): %r" % (what, e, raw[:200]))
            return None

    def data_package(self, p):
        """Checks an event or fix package; returns (kind, object) or None for other packages."""
        if p.code != w.CODE_SEND_RESPONSE or p.hi != w.DATA_HI or p.lo not in (w.DATA_LO_FIX, w.DATA_LO_EVENT):
            return None
        kind = "event" if p.lo == w.DATA_LO_EVENT else "fix"
        return kind, self.strict_json(p.attr(w.ATTR_DATA), kind)

    # --- links ------------------------------------------------------------------------------
    def login(self, kind, timeout=20):
        link = w.Link(self.links, time.monotonic() + timeout)
        link.send(w.encode_package(w.CODE_LOGIN, [(w.ATTR_DEVICE_ID, b"GPS-SOAK\0"),
                                                  (w.ATTR_LOGIN_KIND, struct.pack("<H", kind))], 1, 2))
        p = self.wait_for(link, w.CODE_ACCEPT)
        if p is None or p.code != w.CODE_ACCEPT:
            link.close()
            raise RuntimeError("login refused")
        link.send(w.encode_package(w.CODE_SEND_REQUEST, [], 1, 2))
        self.wait_for(link, w.CODE_SEND_RESPONSE)
        return link

    @staticmethod
    def read_within(link, seconds):
        """The next package, None when the host closed the link, False when none came in time.
        Bytes of a package that is still arriving stay in the link's buffer for the next call."""
        link.deadline = time.monotonic() + seconds
        try:
            return link.read_package()
        except TimeoutError:
            return False

    def wait_for(self, link, code, on_data=None):
        while True:
            p = link.read_package()
            if p is None:
                raise EOFError("closed")
            d = self.data_package(p)
            if d is not None:
                if on_data:
                    on_data(*d)
                continue
            if p.code == code or (code == w.CODE_ACCEPT and p.code == w.CODE_REJECT):
                return p

    def command(self, link, text, serial, on_data=None):
        attrs = [(w.ATTR_DEVICE_ID, b"\0")] + [(t, b"\0") for t in w.ATTR_ROUTING] + [
            (w.ATTR_SERIAL, struct.pack("<I", serial)), (w.ATTR_DATA, text.encode() + b"\0")]
        link.send(w.encode_package(w.CODE_COMMAND, attrs, 1, 2))
        p = self.wait_for(link, w.CODE_ANSWER, on_data)
        return self.strict_json(p.attr(w.ATTR_DATA), "a command's answer")

    def healthy_client(self, index, ready):
        """Subscribed to every steady device; keeps the numbers of the fixes it received."""
        got = {d: [] for d in self.steady}
        self.healthy_got.append(got)

        def on_data(kind, obj):
            if kind != "event" or obj is None:
                return
            o = obj.get("obj", {})
            dev = o.get("id")
            if dev in got:
                got[dev].append(round((o["Lon"] - 100.0) * 60000))
            self.count("events_checked")
        try:
            link = self.login(w.LOGIN_KINDS["gps"])
            sub = json.dumps({"cmd": "subscribe", "param": {"dev_ids": self.steady}})
            r = self.command(link, sub, 100 + index, on_data)
            if r != {"ret": 0}:
                self.fail("healthy client %d: subscribe answered %r" % (index, r))
            ready.release()
            while not self.healthy_stop.is_set():
                p = self.read_within(link, 1.0)
                if p is False:
                    continue
                if p is None:
                    self.fail("healthy client %d: the host closed its link" % index)
                    return
                d = self.data_package(p)
                if d is not None:
                    on_data(*d)
            link.close()
        except Exception as e:  # noqa: BLE001 - every fault of a healthy client fails the soak
            self.fail("healthy client %d: %r" % (index, e))
            ready.release()

    def churn_client(self, index):
        rng = random.Random(self.args.seed * 100 + index)
        serial = 1000 * index
        while not self.stop.is_set():
            try:
                link = self.login(w.LOGIN_KINDS["gps"], timeout=10)
                self.count("churn_logins")
                for _ in range(rng.randint(0, 4)):
                    serial += 1
                    ids = rng.sample(self.steady + [self.churny, "NOBODY"], rng.randint(1, 3))
                    cmd = rng.choice(["subscribe", "unsubscribe"])
                    self.command(link, json.dumps({"cmd": cmd, "param": {"dev_ids": ids}}), serial)
                    self.count("subscriptions")
                    end = time.monotonic() + rng.uniform(0, 0.3)
                    while time.monotonic() < end:
                        p = self.read_within(link, 0.05)
                        if p is None:
                            break
                        if p is not False:
                            self.data_package(p)
                    link.deadline = time.monotonic() + 10
                if rng.random() < 0.3:
                    half = w.encode_package(w.CODE_SEND_REQUEST, [(w.ATTR_DATA, b"x" * 40)], 1, 2)
                    link.sock.sendall(half[: rng.randint(1, len(half) - 1)])
                    self.count("churn_closes_inside_package")
                link.close()
            except (OSError, EOFError, TimeoutError, w.WireError, RuntimeError) as e:
                if not self.stop.is_set():
                    self.fail("churn client %d: %r" % (index, e))
            self.stop.wait(rng.uniform(0.01, 0.2))

    def platform_client(self):
        rng = random.Random(self.args.seed + 7)
        while not self.stop.is_set():
            try:
                link = self.login(w.LOGIN_KINDS["platform"], timeout=10)
                self.count("churn_logins")
                end = time.monotonic() + rng.uniform(0.5, 3)
                while time.monotonic() < end and not self.stop.is_set():
                    p = self.read_within(link, 0.1)
                    if p is False:
                        continue
                    if p is None:
                        break
                    d = self.data_package(p)
                    if d is not None and d[0] == "fix":
                        self.count("fixes_forwarded_checked")
                link.close()
            except (OSError, EOFError, TimeoutError, w.WireError, RuntimeError) as e:
                if not self.stop.is_set():
                    self.fail("platform client: %r" % (e,))
            self.stop.wait(rng.uniform(0.05, 1))

    def ctl_client(self):
        rng = random.Random(self.args.seed + 11)
        commands = [{"cmd": "gps_info", "param": {"url": "none://soak/", "interval": 0}},
                    {"cmd": "update_gps_config"}, {"cmd": "update_config"},
                    {"cmd": "get_update_config_status"}, {"cmd": "counters"}, {"cmd": "status"}]
        while not self.stop.is_set():
            req = rng.choice(commands)
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(20)
                s.connect(self.ctl_path)
                s.sendall((json.dumps(req) + "\n").encode())
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                s.close()
                a = self.strict_json(answer, "a control answer")
                if a is not None and a.get("ok") is not True:
                    self.fail("control command %s answered %r" % (req["cmd"], a))
                self.count("ctl_commands")
            except OSError as e:
                self.fail("control command %s: %r" % (req["cmd"], e))
            self.stop.wait(rng.uniform(0.1, 1.0))

    # --- receivers --------------------------------------------------------------------------
    @staticmethod
    def rmc(n):
        # The fix's number is its longitude: 100 degrees plus n thousandths of a minute (the
        # module reads three decimals of the minutes).
        deg, rem = 100 + n // 60000, n % 60000
        t = n % 86400
        body = "GPRMC,%02d%02d%02d.00,A,3127.1234,N,%03d%02d.%03d0,E,10.5,90.0,170524,,,A" % (
            t // 3600, t // 60 % 60, t % 60, deg, rem // 1000, rem % 1000)
        cs = 0
        for c in body.encode():
            cs ^= c
        return ("$%s*%02X\r\n" % (body, cs)).encode()

    def steady_feeder(self, rid, rate):
        sock = socket.create_connection(("127.0.0.1", self.rec_ports[rid]), timeout=20)
        n = 0
        t_start = time.monotonic()
        while not self.feed_stop.is_set():
            due = int((time.monotonic() - t_start) * rate)
            if due > n:
                chunk = b"".join(self.rmc(i) for i in range(n, due))
                sock.sendall(chunk)
                self.count("fixes_sent", due - n)
                n = due
                with self.lock:
                    self.sent[rid] = n
            time.sleep(0.01)
        sock.close()

    def reconnecting_feeder(self, rate):
        rng = random.Random(self.args.seed + 13)
        n = 0
        while not self.feed_stop.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", self.rec_ports[self.churny]), timeout=20)
                end = time.monotonic() + rng.uniform(0.2, 2)
                while time.monotonic() < end and not self.feed_stop.is_set():
                    k = max(1, int(rate * 0.01))
                    data = b"".join(self.rmc(n + i) for i in range(k))
                    n += k
                    if time.monotonic() + 0.01 >= end:
                        data = data[: rng.randint(1, len(data))]  # a stream cut inside a sentence
                    sock.sendall(data)
                    self.count("fixes_sent_reconnecting", k)
                    time.sleep(0.01)
                sock.close()
                self.count("recorder_reconnects")
            except OSError as e:
                self.fail("reconnecting recorder: %r" % (e,))
                self.feed_stop.wait(0.5)

    # --- the run ------------------------------------------------------------------------------
    def run(self):
        a = self.args
        self.start_host()
        self.t0 = time.monotonic()
        self.healthy_got = []
        self.healthy_stop = threading.Event()
        self.feed_stop = threading.Event()
        ready = threading.Semaphore(0)
        threads = []

        def spawn(fn, *fa):
            t = threading.Thread(target=fn, args=fa, daemon=True)
            t.start()
            threads.append(t)
            return t
        healthy = [spawn(self.healthy_client, i, ready) for i in range(a.healthy)]
        for _ in range(a.healthy):
            ready.acquire()
        per_recorder = a.rate / max(1, a.recorders)
        feeders = [spawn(self.steady_feeder, rid, per_recorder) for rid in self.steady]
        feeders.append(spawn(self.reconnecting_feeder, per_recorder))
        for i in range(a.churn):
            spawn(self.churn_client, i)
        spawn(self.platform_client)
        spawn(self.ctl_client)

        warm = None
        next_sample = a.sample
        end = a.duration
        while time.monotonic() - self.t0 < end:
            time.sleep(0.2)
            if self.proc.poll() is not None:
                self.fail("gps-host ended during the soak (status %s)" % self.proc.returncode)
                break
            if time.monotonic() - self.t0 >= next_sample:
                s = self.sample("warm-up" if time.monotonic() - self.t0 < a.warmup else "soak")
                if warm is None and s["phase"] == "soak":
                    warm = s
                next_sample += a.sample
        alive = self.proc.poll() is None
        final = self.sample("end") if alive else None

        # Stop the feeds, let the host deliver what it has, then compare.
        self.feed_stop.set()
        for t in feeders:
            t.join(timeout=30)
        self.stop.set()
        if alive:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not self.all_delivered():
                time.sleep(0.2)
        self.healthy_stop.set()
        for t in healthy:
            t.join(timeout=30)
        for t in threads:
            t.join(timeout=30)
        self.check_delivered()
        if alive:
            self.stop_host()
        if warm is not None and final is not None:
            growth_kb = final["rss_kb"] - warm["rss_kb"]
            if growth_kb > a.rss_slack_mb * 1024 + warm["rss_kb"] * a.rss_slack_ratio:
                self.fail("RSS grew after the warm-up: %d kB -> %d kB" % (warm["rss_kb"], final["rss_kb"]))
            # Churn clients hold a few links at any time; more than that is a leak.
            if final["fds"] > warm["fds"] + a.churn + 8:
                self.fail("open descriptors grew after the warm-up: %d -> %d" % (warm["fds"], final["fds"]))
        elif alive:
            self.fail("no sample after the warm-up: make --duration longer than --warmup + --sample")
        with self.lock:
            self.figures["duration_s"] = round(time.monotonic() - self.t0, 1)
            self.figures["fixes_per_s"] = round(self.figures["fixes_sent"] / max(1e-9, a.duration), 1)
            self.figures["failures"] = self.failures
        print(json.dumps(self.figures))
        if not self.failures:
            import shutil
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("soak: FAILED; the host's files are in %s" % self.dir, file=sys.stderr)
        return 0 if not self.failures else 1

    def all_delivered(self):
        with self.lock:
            sent = dict(self.sent)
        return all(len(got[d]) >= sent.get(d, 0) for got in self.healthy_got for d in self.steady)

    def check_delivered(self):
        with self.lock:
            sent = dict(self.sent)
        for i, got in enumerate(self.healthy_got):
            for d in self.steady:
                n = sent.get(d, 0)
                if got[d] != list(range(n)):
                    missing = sorted(set(range(n)) - set(got[d]))
                    self.fail("healthy client %d, device %s: %d of %d fixes received%s" % (
                        i, d, len(got[d]), n, (", first missing %d" % missing[0]) if missing else " out of order"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", required=True, help="the gps-host executable (a sanitizer build)")
    ap.add_argument("--duration", type=float, default=50, help="seconds of load (default 50)")
    ap.add_argument("--warmup", type=float, default=20, help="seconds before growth counts (default 20)")
    ap.add_argument("--sample", type=float, default=30, help="seconds between samples (default 30)")
    ap.add_argument("--rate", type=float, default=2000, help="fixes per second in all (default 2000)")
    ap.add_argument("--recorders", type=int, default=4, help="steady recorders (default 4)")
    ap.add_argument("--healthy", type=int, default=2, help="healthy clients (default 2)")
    ap.add_argument("--churn", type=int, default=4, help="churning clients (default 4)")
    ap.add_argument("--rss-slack-mb", type=float, default=24, help="RSS growth allowed, MB (default 24)")
    ap.add_argument("--rss-slack-ratio", type=float, default=0.15,
                    help="and as a share of the RSS after warm-up (default 0.15)")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    return Soak(a).run()


if __name__ == "__main__":
    sys.exit(main())
