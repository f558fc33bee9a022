# Sourced by the scripts that run the Windows build's tests: the publisher's tests reach a Linux
# mosquitto on loopback (a Windows program cannot stop one it starts). test_broker_start starts
# one on a free port, names it to the tests by GPS_TEST_MQTT_PORT and returns 1 if none started;
# test_broker_stop ends it, by its id, and removes its folder.
test_broker_dir=
test_broker_pid=

test_broker_start() {
  test_broker_dir=$(mktemp -d)
  local port
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue # taken
    { echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; echo "max_queued_messages 0"
      [ "$(id -u)" -ne 0 ] || echo "user root"; } > "$test_broker_dir/mosquitto.conf"
    /usr/sbin/mosquitto -c "$test_broker_dir/mosquitto.conf" >"$test_broker_dir/mosquitto.log" 2>&1 &
    test_broker_pid=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 "$test_broker_pid" 2>/dev/null || break
      sleep 0.05
    done
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      export GPS_TEST_MQTT_PORT=$port
      return 0
    fi
    kill "$test_broker_pid" 2>/dev/null || true
    wait "$test_broker_pid" 2>/dev/null || true
    test_broker_pid=
  done
  return 1
}

test_broker_stop() {
  if [ -n "$test_broker_pid" ]; then
    kill "$test_broker_pid" 2>/dev/null || true
    wait "$test_broker_pid" 2>/dev/null || true
    test_broker_pid=
  fi
  [ -z "$test_broker_dir" ] || rm -rf "$test_broker_dir"
  test_broker_dir=
}
