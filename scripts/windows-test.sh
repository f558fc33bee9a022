#!/usr/bin/env bash
# Builds the Windows DLL and its tests (scripts/setup.sh windows, quick when nothing changed) and
# runs the tests under Wine, in a Wine prefix of the build tree (scripts/wine-session.sh); this
# prefix's server is stopped after.
#   scripts/windows-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh windows

. scripts/wine-session.sh
. scripts/test-broker.sh
stop_all() {
  wine_session_stop
  test_broker_stop
}
trap stop_all EXIT
test_broker_start || { echo "windows-test: mosquitto did not start" >&2; exit 1; }
wine_session_start

ctest --preset windows "$@"
