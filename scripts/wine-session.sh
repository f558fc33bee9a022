# Sourced by the scripts that run the Windows build's tests: the environment of the preset
# "windows", and this build tree's Wine server and services started before ctest, with their
# output away from ctest's (they keep what they inherit open). wine_session_start takes an
# optional command prefix (taskset ...) that the server and its services then run under;
# wine_session_stop stops this prefix's server.
build=$PWD/build/windows
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all,err+module,err+virtual,err+process
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

wine_session_start() {
  mkdir -p "$WINEPREFIX"
  "$@" "$wineserver" -p
  # A trivial program: makes the prefix on the first run and starts Wine's services.
  "$@" "$wine" cmd.exe /c exit 0 </dev/null >"$build/wine-start.log" 2>&1
}
wine_session_stop() { "$wineserver" -k >/dev/null 2>&1 || true; }
