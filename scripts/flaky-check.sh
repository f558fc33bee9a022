#!/usr/bin/env bash
# Catches the tests that fail now and then: runs each chosen test up to N times (ctest --repeat
# until-fail:N, so a test stops at its first failure and nothing is ever run again to make it
# pass), and prints each failure with its log. With --busy the tests run pinned to two cores
# beside CPU-bound loops on the same cores: a loaded two-core CI machine, made worse.
#   scripts/flaky-check.sh [--runs N] [--busy] [--preset NAME] [REGEX] [-- ctest arguments...]
#     --runs N      runs of each test (default 20)
#     --busy        two cores, shared with CPU-bound loops (--cores LIST, --loops N: the cores,
#                   by default the last two this shell may use, and the loops, default 4)
#     --preset NAME the test preset (default "default"; "windows" runs under Wine, with a broker
#                   of its own for the publisher's tests)
#     REGEX         the tests whose names match (ctest -R); every test of the preset without it
# The preset's build must be configured (scripts/setup.sh NAME); it is brought up to date first.
# The console output and ctest's JUnit file stay in build/NAME/flaky-check/. Exit status 1 when
# a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '6,13s/^# \{0,1\}//p' "$0" >&2; exit 2; }
# One function, read whole before it runs: the script may be edited while a long check runs.
main() {
  runs=20 busy=0 preset=default regex="" cores="" loops=4
  ctest_args=()
  while (($#)); do
    case $1 in
      --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
      --busy) busy=1; shift ;;
      --preset) [ $# -ge 2 ] || usage; preset=$2; shift 2 ;;
      --cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
      --loops) [ $# -ge 2 ] || usage; loops=$2; shift 2 ;;
      --) shift; ctest_args+=("$@"); break ;;
      -h|--help) usage ;;
      -*) echo "flaky-check: unknown option $1" >&2; usage ;;
      *) [ -z "$regex" ] || usage; regex=$1; shift ;;
    esac
  done
  [[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "flaky-check: --runs takes a positive number" >&2; exit 2; }
  [[ $loops =~ ^[0-9]+$ ]] || { echo "flaky-check: --loops takes a number" >&2; exit 2; }
  [ -f "build/$preset/CMakeCache.txt" ] || { echo "flaky-check: build/$preset is not configured (scripts/setup.sh $preset)" >&2; exit 2; }

  pin=()
  if ((busy)); then
    if [ -z "$cores" ]; then
      cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')
    fi
    pin=(taskset -c "$cores")
  fi

  out=build/$preset/flaky-check
  mkdir -p "$out"
  rm -f "$out/console.log" "$out/junit.xml"

  # The busy loops (and the Windows tests' broker) are this script's only children that outlive a
  # command: they end by their ids.
  busy_pids=()
  wine_up=0
  cleanup() {
    if ((${#busy_pids[@]})); then
      kill "${busy_pids[@]}" 2>/dev/null || true
      wait "${busy_pids[@]}" 2>/dev/null || true
    fi
    if ((wine_up)); then
      wine_session_stop
      test_broker_stop
    fi
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  echo "flaky-check: building $preset"
  cmake --build --preset "$preset" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }

  if ((busy)); then
    for ((i = 0; i < loops; i++)); do
      "${pin[@]}" bash -c 'while :; do :; done' &
      busy_pids+=($!)
    done
    echo "flaky-check: cores $cores, shared with $loops busy loops (pids ${busy_pids[*]})"
  fi
  if [ "$preset" = windows ]; then
    . scripts/wine-session.sh
    . scripts/test-broker.sh
    wine_up=1
    test_broker_start || { echo "flaky-check: mosquitto did not start" >&2; exit 1; }
    wine_session_start "${pin[@]}"
  fi

  filter=()
  [ -z "$regex" ] || filter=(-R "$regex")
  echo "flaky-check: ctest --preset $preset ${filter[*]} --repeat until-fail:$runs ${ctest_args[*]}"
  status=0
  "${pin[@]}" ctest --preset "$preset" "${filter[@]}" --repeat "until-fail:$runs" \
    --output-junit "$PWD/$out/junit.xml" "${ctest_args[@]}" 2>&1 | tee "$out/console.log" || status=1

  python3 scripts/flaky_summary.py "$out/console.log" "$out/junit.xml" "$runs" || status=1
  return $status
}

main "$@"
exit
