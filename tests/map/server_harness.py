"""What the map server's end-to-end test needs beyond the map tests' shared harness
(map_harness: waiting for a condition, NMEA sentences, processes whose lines can be waited for):
gps-host with recorders on listening sources."""
import json
import os

from map_harness import Proc, check, fail, nmea, rmc, wait_until  # noqa: F401 (the test imports them from here)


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
