#!/usr/bin/env bash
# Load runs of gps-host at the design point (4096 recorders at 10 Hz: about 41,000 fixes/s),
# played by build/default/tools/load/gps-loadbench. See docs/load.md.
#   scripts/loadbench.sh [--build] [--runs N] SCENARIO [gps-loadbench options...]
#   scripts/loadbench.sh [--build] all [gps-loadbench options...]   every scenario in turn
#   scripts/loadbench.sh custom OPTIONS...                           only the options given
# Options after the scenario are added to (and override) the scenario's own. --runs N runs the
# scenario N times and ends with how many of them passed gps-loadbench's --check.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/default/tools/load/gps-loadbench
if [ "${1:-}" = "--build" ]; then
  shift
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${LOADBENCH_JOBS:-6}" --target gps-loadbench gps-host gps-webserver gps
fi
runs=0
if [ "${1:-}" = "--runs" ]; then
  runs="${2:?--runs needs a count}"
  shift 2
fi
if [ ! -x "$bench" ]; then
  echo "loadbench: $bench is not built (run with --build, or scripts/setup.sh)" >&2
  exit 2
fi

design=(--recorders 4096 --rate 10 --duration 10)
scenario_args() {
  case "$1" in
    all1)       echo "${design[*]} --subscribers-all 1" ;;
    subs300)    echo "${design[*]} --subscribers-all 1 --subscribers-one 300" ;;
    platform8)  echo "${design[*]} --subscribers-all 1 --platform 8 --interval 0" ;;
    upload0)    echo "${design[*]} --subscribers-all 1 --upload normal --interval 0" ;;
    upload0-2x) echo "--recorders 4096 --rate 20 --duration 10 --subscribers-all 1 --upload normal --interval 0" ;;
    upload-hang) echo "${design[*]} --subscribers-all 1 --upload hang --interval 0" ;;
    upload-500) echo "${design[*]} --subscribers-all 1 --upload status:500 --interval 0" ;;
    upload-down) echo "${design[*]} --subscribers-all 1 --upload down:3:4 --interval 0" ;;
    idle8000)   echo "--recorders 0 --subscribers-all 0 --idle 8000 --duration 0" ;;
    # A busy machine: the host on 8 CPUs, 16 CPU-bound threads on the same CPUs (this tool's
    # generator and readers on the others), 1 subscriber to all and 8 platform links.
    busy)       echo "${design[*]} --subscribers-all 1 --platform 8 --interval 0 --host-cpus 0-7 --busy 16" ;;
    custom)     echo "" ;;
    *) return 1 ;;
  esac
}
scenarios=(all1 subs300 platform8 upload0 upload0-2x upload-hang upload-500 upload-down idle8000 busy)

name="${1:-}"
if [ -z "$name" ]; then
  echo "usage: scripts/loadbench.sh [--build] SCENARIO|all|custom [gps-loadbench options...]" >&2
  echo "scenarios: ${scenarios[*]}" >&2
  exit 2
fi
shift
if [ "$name" = "all" ]; then
  status=0
  for s in "${scenarios[@]}"; do
    echo "== $s"
    # shellcheck disable=SC2046
    "$bench" $(scenario_args "$s") "$@" || status=1
  done
  exit $status
fi
if ! args=$(scenario_args "$name"); then
  echo "loadbench: unknown scenario $name (${scenarios[*]})" >&2
  exit 2
fi
echo "== $name: $bench $args $*"
if [ "$runs" -gt 0 ]; then
  passed=0
  for i in $(seq 1 "$runs"); do
    echo "== run $i of $runs"
    # shellcheck disable=SC2086
    if "$bench" $args --check "$@"; then
      passed=$((passed + 1))
    fi
  done
  echo "== $name: $passed of $runs runs lost nothing, cut no link, and the counters added up"
  [ "$passed" -eq "$runs" ]
  exit
fi
# shellcheck disable=SC2086
exec "$bench" $args "$@"
