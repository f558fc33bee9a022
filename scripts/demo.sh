#!/usr/bin/env bash
# The demo: sets up and builds, then starts
#   - gps-webserver, a GPS web server on the module's default upload URL, printing each post,
#   - gps-host with host/demo.json: two recorders replaying real captures from data/nmea at
#     twice their pace, looping,
#   - gps-client, logged in as a GPS client and subscribed to both recorders, printing every
#     position event as it comes.
# Ctrl-C stops all three. The host's log is in build/demo/gps-host.log.
#   scripts/demo.sh [gps-host options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default

bin=build/default
demo=build/demo
mkdir -p "$demo"
# A fresh log at each run (the host appends to its file).
rm -f "$demo/ready.json" "$demo/gps-host.log"

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  echo "demo: stopped"
}
trap stop_all INT TERM EXIT

"$bin/tools/webserver/gps-webserver" --listen 127.0.0.1:7000 --format text > >(sed -u 's/^/[web server] /') &
pids+=($!)

"$bin/host/gps-host" --config host/demo.json "$@" &
pids+=($!)
host_pid=$!
for _ in $(seq 1 100); do
  [ -f "$demo/ready.json" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then
    echo "demo: gps-host did not start (is 127.0.0.1:8900 in use?); see $demo/gps-host.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo: gps-host is running ($(cat "$demo/ready.json")); log in $demo/gps-host.log"
echo "demo: operator commands, e.g.: $bin/host/gps-host ctl --config host/demo.json counters"

"$bin/tools/client/gps-client" --connect 127.0.0.1:8900 --id GPS-HOST --subscribe NVR-ZEUS,NVR-TELIT --format text \
  > >(sed -u 's/^/[client] /') &
pids+=($!)

echo "demo: events follow; Ctrl-C stops everything"
wait -n "${pids[@]}" || true
