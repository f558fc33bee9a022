#!/usr/bin/env bash
# Sets up, builds and runs the demo: the module loaded by a small driver that pushes a bundled
# capture through it and prints what comes out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
exec build/default/tools/replay/gps-replay --capture data/nmea/bu353s4.log "$@"
