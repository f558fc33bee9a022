#!/usr/bin/env bash
# A bounded soak of gps-host under AddressSanitizer (or ThreadSanitizer with SOAK_PRESET=tsan):
# steady receivers at a few thousand fixes a second, healthy subscribed clients that must get
# every fix, and churn around them (logins, subscriptions, closes, settings commands, a
# recorder that reconnects). Loopback only; it stops by itself.
#   scripts/soak.sh [SECONDS] [scripts/soak.py options, e.g. --sample 30 --warmup 120]
# Builds the preset's gps-host and module when missing; see scripts/soak.py for the checks.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-50}
shift || true
preset=${SOAK_PRESET:-asan}
if [ ! -x "build/$preset/host/gps-host" ] || [ ! -f "build/$preset/gps/libgps.so" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target gps-host gps
fi
# A small quarantine, so that the sanitizer's own memory settles within the warm-up.
export ASAN_OPTIONS=${SOAK_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Short runs sample often and warm up for a third of the time; long ones every 30 s.
sample=30
warmup=120
if ((seconds < 300)); then
  sample=$(((seconds + 5) / 6))
  warmup=$((seconds / 3))
fi
exec python3 scripts/soak.py --host "build/$preset/host/gps-host" --duration "$seconds" \
  --sample "$sample" --warmup "$warmup" "$@"
