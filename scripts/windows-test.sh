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
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
"$wineserver" -p
# A trivial program: makes the prefix on the first run and starts Wine's services.
"$wine" cmd.exe /c exit 0 </dev/null >"$build/wine-start.log" 2>&1

ctest --preset windows "$@"
