#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz, clang) and runs each for SECONDS on its seed corpus,
# as many at a time as there are cores (FUZZ_JOBS overrides). Fails when any target finds a
# crash, a sanitizer report or a broken invariant; the input that did it is kept in
# build/fuzz/findings/<target>/.
#   fuzz/run.sh SECONDS [TARGET...]
# New inputs go to build/fuzz/corpus/<target> (the committed corpus in fuzz/corpus is only read).
# GPS_FUZZ_LAX_JSON=1 relaxes the strict JSON check (see fuzz/support/fuzz_support.h).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
shift
if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 2
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

jobs=${FUZZ_JOBS:-$(nproc)}
out=$root/build/fuzz/findings
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  mkdir -p "$root/build/fuzz/corpus/$t" "$out/$t"
  # Absolute paths: the targets change their working directory to a private folder.
  "$root/build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/$t/" \
    "$root/build/fuzz/corpus/$t" "$root/fuzz/corpus/$t" >"$out/$t.log" 2>&1
}

declare -A pid_of
status=0
running=0
finish() { # waits for the target's run and reports it
  local t=$1 rc=0
  wait "${pid_of[$t]}" || rc=$?
  local done_line execs
  done_line=$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | tail -1 || true)
  execs=$(grep -a 'stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}' || true)
  if ((rc != 0)); then
    status=1
    echo "fuzz: $t FAILED (exit $rc); log $out/$t.log, input in $out/$t/"
    grep -a -E 'INVARIANT FAILED|ERROR:|SUMMARY' -A1 "$out/$t.log" | head -8 || true
  else
    echo "fuzz: $t ok: ${execs:-?} runs; ${done_line#*DONE }"
  fi
}

order=()
for t in "${targets[@]}"; do
  while ((running >= jobs)); do
    finish "${order[0]}"
    order=("${order[@]:1}")
    running=$((running - 1))
  done
  run_one "$t" &
  pid_of[$t]=$!
  order+=("$t")
  running=$((running + 1))
done
for t in "${order[@]}"; do
  finish "$t"
done
exit $status
