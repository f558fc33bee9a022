#!/usr/bin/env bash
# Scale out, shown on one machine: two gps-host processes, each with half of six recorders
# (real captures of data/nmea, looping), both publishing every fix to one mosquitto; a consumer
# (mosquitto_sub) that sees the whole fleet on "gps/#"; and gps-map --mqtt drawing the fleet of
# both servers from the broker and keeping its history (its page's address is printed). Ctrl-C
# stops them all.
#   scripts/scale-out-demo.sh [--mqtt-port N] [--map-port N] [--seconds S] [--check]
# --seconds S stops by itself after S seconds; --check (with it) then exits 0 only when the
# consumer saw fixes of every recorder of both servers and the map shows all six. The logs are
# in build/scale-out/ (docs/scale-out.md).
set -euo pipefail
cd "$(dirname "$0")/.."

mqtt_port=${SCALE_OUT_MQTT_PORT:-18830}
map_port=${SCALE_OUT_MAP_PORT:-8981}
seconds=0
check=0
while (($#)); do
  case "$1" in
    --mqtt-port) mqtt_port=${2:-}; shift 2 || shift ;;
    --map-port) map_port=${2:-}; shift 2 || shift ;;
    --seconds) seconds=${2:-}; shift 2 || shift ;;
    --check) check=1; shift ;;
    *) echo "scale-out-demo: unknown argument $1 (see the lines at the top of $0)" >&2; exit 2 ;;
  esac
done
for p in "$mqtt_port" "$map_port"; do
  if ! [[ "$p" =~ ^[0-9]+$ ]] || ((p < 1 || p > 65535)); then
    echo "scale-out-demo: a port is a number from 1 to 65535, not \"$p\"" >&2
    exit 2
  fi
done
for prog in /usr/sbin/mosquitto mosquitto_sub; do
  command -v "$prog" >/dev/null || { echo "scale-out-demo: $prog is missing: scripts/setup.sh installs Debian's mosquitto and mosquitto-clients" >&2; exit 1; }
done

scripts/setup.sh --target gps-host --target gps-map default

bin=$PWD/build/default
top=$PWD/build/scale-out
rm -rf "$top"
mkdir -p "$top/broker"

pids=()
stop_all() {
  trap - INT TERM EXIT
  # The consumer and the map first, then the servers, the broker last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  echo "scale-out-demo: stopped"
}
trap stop_all INT TERM EXIT

# Waits until FILE holds TEXT; gives up when the process PID has ended or after 15 s.
wait_for() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 1 150); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The broker: loopback only; a retained last position per device for the map and late consumers.
{
  echo "listener $mqtt_port 127.0.0.1"
  echo "allow_anonymous true"
  echo "max_queued_messages 0"
  echo "log_dest file $top/broker/mosquitto.log"
  [ "$(id -u)" -ne 0 ] || echo "user root" # as root it would take rights that cannot write here
} > "$top/broker/mosquitto.conf"
/usr/sbin/mosquitto -c "$top/broker/mosquitto.conf" &
pids+=($!)
broker_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || { echo "scale-out-demo: mosquitto did not start on port $mqtt_port (--mqtt-port chooses another; $top/broker/mosquitto.log)" >&2; exit 1; }
  sleep 0.1
done
echo "scale-out-demo: mosquitto on mqtt://127.0.0.1:$mqtt_port"

# Two servers, each its own working folder, links, control socket and MQTT client id; the
# publisher's settings are all they share: the broker and the topic.
captures=(bundg_zeus_9 telit-he910 gpsdf haicom-305N ublox-zed-f9r beidou-bd)
start_server() {
  local name=$1
  shift
  local dir=$top/$name
  mkdir -p "$dir/work/var/platform" "$dir/ctl"
  chmod 700 "$dir/ctl"
  printf '{"url":"none://upload-off/","interval":0}\n' > "$dir/work/var/platform/gps_config.json"
  printf '{"mqtt":{"url":"mqtt://127.0.0.1:%s","topic":"gps/{id}","qos":1,"retain":true,"version":"5","client_id":"gps-%s"}}\n' \
    "$mqtt_port" "$name" > "$dir/work/var/platform/gps_publish.json"
  local args=(--workdir "$dir/work" --listen 127.0.0.1:0 --local-id "GPS-${name^^}" --ctl-socket "$dir/ctl/ctl.sock"
    --ready-file "$dir/ready.json" --log-file "$dir/gps-host.log")
  for c in "$@"; do
    args+=(--recorder "NVR-${c^^}=file:$PWD/data/nmea/$c.log,speed=4,loop")
  done
  "$bin/host/gps-host" "${args[@]}" > "$dir/gps-host.out" 2>&1 &
  pids+=($!)
  wait_for "$dir/ready.json" links $! || { echo "scale-out-demo: server $name did not start ($dir/gps-host.log)" >&2; exit 1; }
  echo "scale-out-demo: server $name: recorders $(printf 'NVR-%s ' "${@^^}")"
}
start_server a "${captures[@]:0:3}"
start_server b "${captures[@]:3:3}"

# The consumer: every fix of the fleet, whichever server made it.
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'gps/#' -q 1 -v > "$top/consumer.out" &
pids+=($!)
if ((seconds == 0)); then
  tail -F "$top/consumer.out" 2>/dev/null | sed -u 's/^/[consumer] /' &
  pids+=($!)
fi

"$bin/tools/map/gps-map" --mqtt "mqtt://127.0.0.1:$mqtt_port" --listen "127.0.0.1:$map_port" --history "$top/map-history.db" \
  > "$top/map.out" 2> "$top/map.log" &
pids+=($!)
map_pid=$!
wait_for "$top/map.out" listening "$map_pid" || { echo "scale-out-demo: gps-map did not start on port $map_port (--map-port chooses another; $top/map.log)" >&2; exit 1; }
echo "scale-out-demo: the map of the whole fleet: http://127.0.0.1:$map_port/"

if ((seconds == 0)); then
  echo "scale-out-demo: Ctrl-C stops it all"
  wait "$broker_pid"
  exit 0
fi
sleep "$seconds"
status=0
if ((check)); then
  for c in "${captures[@]}"; do
    if ! grep -q "^gps/NVR-${c^^} " "$top/consumer.out"; then
      echo "scale-out-demo: check: the consumer saw no fix of NVR-${c^^}" >&2
      status=1
    fi
  done
  # The devices of the map's history over the last hour.
  devices=$(python3 -c 'import datetime, re, sys, urllib.request
now = datetime.datetime.now(datetime.timezone.utc)
iso = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
url = sys.argv[1] + "?from=" + iso(now - datetime.timedelta(hours=1)) + "&to=" + iso(now + datetime.timedelta(minutes=1))
text = urllib.request.urlopen(url, timeout=10).read().decode()
print(len(set(re.findall(r"\"id\":\"(NVR-[A-Z0-9_-]*)\"", text))))' \
    "http://127.0.0.1:$map_port/api/devices" 2>/dev/null || echo 0)
  if [ "$devices" -ne 6 ]; then
    echo "scale-out-demo: check: the map shows $devices of 6 devices" >&2
    status=1
  fi
  ((status)) || echo "scale-out-demo: check: the consumer and the map saw all 6 recorders of both servers"
fi
exit $status
