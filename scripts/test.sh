#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite in the normal build, the whole suite but
# the end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent
# tests under ThreadSanitizer, and then the Windows build's tests under Wine. A clang build
# (preset fuzz) checks the lock annotations (-Wthread-safety, as errors) over the module, the
# platform stand-in, the host and the tools, and builds the fuzz targets (fuzz/*_fuzz.cpp). A
# short fuzz run of each target, a short soak of the ASan build of gps-host and a checked run of
# the scale-out demo end it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh default asan windows
scripts/setup.sh tsan --target concurrent_tests # only what the ThreadSanitizer preset runs

echo "== clang build: lock analysis and fuzz targets"
fuzz_targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && fuzz_targets+=("$(basename "$src" .cpp)")
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target gps gps-host gpsplatform_testing gps-client gps-replay gps-webserver gps-loadbench \
  gps-map \
  "${fuzz_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
for preset in default asan tsan; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
echo "== tests: windows (under Wine)"
scripts/windows-test.sh || status=1

# Each fuzz target for 8 s on its corpus (fuzz/run.sh builds the targets of preset fuzz), every
# output checked as strict JSON, then a short soak of the AddressSanitizer build.
echo "== fuzz: 8 s per target"
fuzz/run.sh 8 stream_events_fuzz settings_files_fuzz host_options_fuzz ctl_request_fuzz wire_decode_fuzz \
  push_command_fuzz || status=1
echo "== soak: 40 s"
scripts/soak.sh 40 || status=1
echo "== scale-out demo: 8 s, checked"
scripts/scale-out-demo.sh --seconds 8 --check || status=1
exit $status
