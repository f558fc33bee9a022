"""What the map server's end-to-end test needs: waiting for a condition, NMEA sentences of its own,
processes whose lines can be waited for, and gps-host with recorders on listening sources."""
import json
import os
import signal
import subprocess
import threading
import time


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
        except Exception as e:  # the server may be between two states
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


def start_host(bin_host, tmp, ids, n=1, patrol=None):
    """gps-host with the recorders ids on listening sources of their own and a control socket;
    returns (Proc, ready status). No uploads (no platform link would post to someone's port)."""
    work = os.path.join(tmp, "work")
    os.makedirs(os.path.join(work, "var", "platform"), exist_ok=True)
    with open(os.path.join(work, "var", "platform", "gps_config.json"), "w") as f:
        json.dump({"url": "disabled://no-upload", "interval": 0}, f)
    if patrol is not None:
        with open(os.path.join(work, "gps_patrol_config.json"), "w") as f:
            json.dump({"patrolHosts": patrol}, f)
    ctl = os.path.join(tmp, "ctl", "ctl.sock")
    ready = os.path.join(tmp, "ready-%d.json" % n)
    h = Proc([bin_host, "--listen", "127.0.0.1:0", "--workdir", work, "--ctl-socket", ctl,
              "--ready-file", ready, "--log-file", os.path.join(tmp, "gps-host-%d.log" % n)] +
             sum([["--recorder", i + "=listen:127.0.0.1:0"] for i in ids], []),
             os.path.join(tmp, "gps-host-%d.err" % n))
    st = wait_until("the host's ready file", lambda: json.load(open(ready)), 30)
    return h, st
