#!/usr/bin/env bash
# Builds the Windows DLL and its tests (scripts/setup.sh windows, quick when nothing changed) and
# runs the tests under Wine, in a Wine prefix of the build tree (scripts/wine-session.sh); this
# prefix's server is stopped after.
#   scripts/windows-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh windows

. scripts/wine-session.sh
# The publisher's tests reach a Linux mosquitto on loopback (a Windows program cannot stop one it
# starts): one on a free port for this run, named to the tests by GPS_TEST_MQTT_PORT.
mqtt_dir=$(mktemp -d)
mqtt_pid=
stop_all() {
  wine_session_stop
  if [ -n "$mqtt_pid" ]; then kill "$mqtt_pid" 2>/dev/null || true; wait "$mqtt_pid" 2>/dev/null || true; fi
  rm -rf "$mqtt_dir"
}
trap stop_all EXIT
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 12000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue # taken
  { echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; echo "max_queued_messages 0"
    [ "$(id -u)" -ne 0 ] || echo "user root"; } > "$mqtt_dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$mqtt_dir/mosquitto.conf" >"$mqtt_dir/mosquitto.log" 2>&1 &
  mqtt_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$mqtt_pid" 2>/dev/null || break
    sleep 0.05
  done
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    export GPS_TEST_MQTT_PORT=$port
    break
  fi
  kill "$mqtt_pid" 2>/dev/null || true
  wait "$mqtt_pid" 2>/dev/null || true
  mqtt_pid=
done
[ -n "${GPS_TEST_MQTT_PORT:-}" ] || { echo "windows-test: mosquitto did not start" >&2; exit 1; }
wine_session_start

ctest --preset windows "$@"
