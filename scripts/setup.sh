#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (those that are missing),
# then configures and builds the given CMake presets (default: "default"): everything, or only
# the targets named with --target (the demo builds just the programs it starts). The preset
# "windows" (the module as a Windows DLL, tests under Wine) also needs the mingw-w64 cross
# compiler, Wine and the dependencies that scripts/windows-deps.sh builds from Debian's sources.
#   scripts/setup.sh [--target TARGET]... [preset ...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libjson-c-dev libcurl4-openssl-dev libxml2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libcpp-httplib-dev libssl-dev prometheus-cpp-dev libcli11-dev libsystemd-dev
  gpsd gpsd-tools gpsd-clients python3
  python3-prometheus-client prometheus dpkg-dev systemd lintian help2man
  clang libclang-rt-dev nlohmann-json3-dev
  chromium chromium-driver python3-selenium
  libcli11-dev libsodium-dev libsqlite3-dev libjs-leaflet libjs-leaflet.markercluster libxml2-utils openssl
  librdkafka-dev libmosquitto-dev mosquitto mosquitto-clients
)
# The map's basemap and its decoder come from npm (tools/map/package-lock.json): Node.js's own npm
# where the machine has one, else Debian's.
command -v npm >/dev/null 2>&1 || packages+=(npm)

targets=() # as cmake --build takes them: --target NAME ...
names=()
presets=()
while (($#)); do
  case "$1" in
    --target)
      [ -n "${2:-}" ] || { echo "setup: --target needs a target's name" >&2; exit 1; }
      targets+=(--target "$2")
      names+=("$2")
      shift 2
      ;;
    *) presets+=("$1"); shift ;;
  esac
done
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  if [ "$preset" = windows ]; then
    # Wine's preloader reserves the addresses Windows programs expect before anything else is
    # mapped; without it a randomly placed heap takes one now and then, and the program ends
    # with status 1 before it starts ("failed to map the shared user data").
    packages+=(g++-mingw-w64-x86-64-posix wine64 wine64-preloader dpkg-dev)
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: apt-get update"
  $sudo apt-get update -qq
  # gpsd's package would start a system service; the tests start their own gpsd instead. One
  # line per package as it is unpacked and set up, instead of tens of seconds of silence.
  echo "setup: apt-get install (${#missing[@]} packages and what they need)"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" |
    grep --line-buffered -E '^(Unpacking|Setting up) ' | sed -u 's/^/setup:   /'
else
  echo "setup: every package is installed"
fi

# Fetched once per version of the lock: a machine that has them needs no network to set up again.
assets=tools/map/node_modules
if cmp -s tools/map/package-lock.json "$assets/.gps-map-lock"; then
  echo "setup: the map's npm packages are installed"
else
  echo "setup: npm ci (the map's basemap: world-atlas, topojson-client)"
  npm ci --prefix tools/map --ignore-scripts --no-audit --no-fund --loglevel=error
  cp tools/map/package-lock.json "$assets/.gps-map-lock"
fi

for preset in "${presets[@]}"; do
  if [ "$preset" = windows ]; then
    # The dependencies take many minutes to build from source: a tree without its own
    # build/windows-deps links it to a cache outside the tree (GPS_WINDOWS_DEPS_CACHE), which
    # windows-deps.sh brings up to date like any other folder (a package is rebuilt when its
    # source version or recipe changes), so a fresh clone on the same machine builds them once.
    if [ ! -e build/windows-deps ]; then
      cache=${GPS_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gps-module/windows-deps}
      mkdir -p "$cache" build
      ln -s "$cache" build/windows-deps
    fi
    echo "setup: Windows dependencies (build/windows-deps -> $(cd build/windows-deps && pwd -P))"
    scripts/windows-deps.sh build/windows-deps
  fi
  echo "setup: configuring $preset (build/$preset)"
  log=$(mktemp)
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  grep -E '^-- (Found|Checking for module)' "$log" | sed 's/^/setup:   /' || true
  rm -f "$log"
  if ((${#targets[@]})); then
    echo "setup: building ${names[*]} ($preset)"
  else
    echo "setup: building $preset"
  fi
  cmake --build --preset "$preset" "${targets[@]}"
done
