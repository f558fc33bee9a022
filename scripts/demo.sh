#!/usr/bin/env bash
# The demo: sets up and builds what it runs, then starts
#   - gps-webserver, a GPS web server that prints each post of the module's upload,
#   - gps-host with host/demo.json: two recorders replaying real captures from data/nmea at
#     twice their pace, looping,
#   - gps-client, logged in as a GPS client and subscribed to both recorders, printing every
#     position event as it comes,
#   - gps-map, the live map of both recorders, on a page of its own (its address is printed).
# Ctrl-C stops them all. The host's log is in build/demo/gps-host.log.
#   scripts/demo.sh [--link-port N] [--web-port N] [--map-port N] [gps-host options...]
# The ports (also DEMO_LINK_PORT, DEMO_WEB_PORT, DEMO_MAP_PORT; defaults 8900, 7000, 8980): the
# host's links, where the client and the map connect; the web server, where the module posts;
# the map's page.
set -euo pipefail
cd "$(dirname "$0")/.."

link_port=${DEMO_LINK_PORT:-8900}
web_port=${DEMO_WEB_PORT:-7000}
map_port=${DEMO_MAP_PORT:-8980}
while (($#)); do
  case "$1" in
    --link-port) link_port=${2:-}; shift 2 || shift ;;
    --web-port) web_port=${2:-}; shift 2 || shift ;;
    --map-port) map_port=${2:-}; shift 2 || shift ;;
    *) break ;;
  esac
done
for p in "$link_port" "$web_port" "$map_port"; do
  if ! [[ "$p" =~ ^[0-9]+$ ]] || ((p < 1 || p > 65535)); then
    echo "demo: a port is a number from 1 to 65535, not \"$p\"" >&2
    exit 1
  fi
done

# The programs it starts, and nothing else of the preset (tests and benchmarks come with
# scripts/test.sh); gps-host brings the module it loads.
scripts/setup.sh --target gps-host --target gps-client --target gps-webserver --target gps-map default

bin=build/default
demo=build/demo
mkdir -p "$demo/work/var/platform"
# A fresh log at each run (the host appends to its file).
rm -f "$demo/ready.json" "$demo/gps-host.log"
# The module posts to the web server of this run (the base URL; the module adds the page).
printf '{"url":"http://127.0.0.1:%s/GPS/jsp/","interval":0}\n' "$web_port" > "$demo/work/var/platform/gps_config.json"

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

# Waits until FILE (the first line of a program's output) holds TEXT; gives up when the process
# PID has ended or after 10 s.
wait_for_line() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 1 100); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

: > "$demo/webserver.out"
"$bin/tools/webserver/gps-webserver" --listen "127.0.0.1:$web_port" --format text \
  > >(tee -p >(head -n 1 > "$demo/webserver.out") | sed -u 's/^/[web server] /') &
pids+=($!)
if ! wait_for_line "$demo/webserver.out" listening $!; then
  echo "demo: gps-webserver did not start on port $web_port (see its line above; --web-port chooses another)" >&2
  exit 1
fi

"$bin/host/gps-host" --config host/demo.json --listen "127.0.0.1:$link_port" "$@" &
pids+=($!)
host_pid=$!
for _ in $(seq 1 100); do
  [ -f "$demo/ready.json" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then
    echo "demo: gps-host did not start (is 127.0.0.1:$link_port in use? --link-port chooses another); see $demo/gps-host.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo: gps-host is running ($(cat "$demo/ready.json")); log in $demo/gps-host.log"
echo "demo: operator commands, e.g.: $bin/host/gps-host ctl --config host/demo.json counters"
ctl_socket=$(sed -n 's/.*"ctl_socket":"\([^"]*\)".*/\1/p' "$demo/ready.json")

"$bin/tools/client/gps-client" --connect "127.0.0.1:$link_port" --id GPS-HOST --subscribe NVR-ZEUS,NVR-TELIT \
  --format text > >(sed -u 's/^/[client] /') &
pids+=($!)

# The map asks the host's status for the link address and the recorders.
: > "$demo/map.out"
"$bin/tools/map/gps-map" --ctl-socket "$ctl_socket" --listen "127.0.0.1:$map_port" \
  > >(tee -p >(head -n 1 > "$demo/map.out") | sed -u 's/^/[map] /') 2> >(sed -u 's/^/[map] /' >&2) &
pids+=($!)
if wait_for_line "$demo/map.out" listening $!; then
  echo "demo: the map: http://127.0.0.1:$map_port/"
else
  echo "demo: gps-map did not start on port $map_port (see its line above; --map-port chooses another)" >&2
  exit 1
fi

echo "demo: events follow; Ctrl-C stops everything"
wait -n "${pids[@]}" || true
