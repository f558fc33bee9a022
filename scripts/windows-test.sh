#!/usr/bin/env bash
# Builds the Windows DLL and its tests (scripts/setup.sh windows, quick when nothing changed) and
# runs the tests under Wine, in a Wine prefix of the build tree. Wine's server and its services
# start before ctest, with their output away from ctest's (they keep what they inherit open),
# and this prefix's server is stopped after.
#   scripts/windows-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh windows

build=$PWD/build/windows
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

mkdir -p "$WINEPREFIX"
# The publisher's tests reach a Linux mosquitto on loopback (a Windows program cannot stop one it
# starts): one on a free port for this run, named to the tests by GPS_TEST_MQTT_PORT.
mqtt_dir=$(mktemp -d)
mqtt_pid=
stop_all() {
  "$wineserver" -k >/dev/null 2>&1 || true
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
"$wineserver" -p
# A trivial program: makes the prefix on the first run and starts Wine's services.
"$wine" cmd.exe /c exit 0 </dev/null >"$build/wine-start.log" 2>&1

ctest --preset windows "$@"
