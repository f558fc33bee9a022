#!/usr/bin/env bash
# Builds the Windows x86-64 dependencies of the module from Debian's source packages with
# mingw-w64: json-c (a DLL, shared by the module and the platform stand-in as on the real
# platform), libcurl (static, Schannel, HTTP only), libxml2 (static, minimal), zlib (static),
# librdkafka and libmosquitto (static, without TLS: the publisher's clients) and GoogleTest
# (static), cpp-httplib's header for the tests' HTTP server and nlohmann-json's header for the
# tests' strict JSON reading. Installs them into DIR/prefix.
#   scripts/windows-deps.sh DIR
#
# The sources come through a private apt configuration under DIR (deb-src entries made from the
# machine's own Debian sources); the system's apt configuration is not touched. A package is
# rebuilt only when its source version or its recipe changes, so a second run is quick.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
top=$(cd "$1" && pwd -P) # the real path: the prefix's files name it, whatever links lead here
triple=x86_64-w64-mingw32
prefix=$top/prefix
jobs=$(nproc)
packages=(json-c curl libxml2 zlib librdkafka mosquitto googletest cpp-httplib nlohmann-json3)

# --- private apt configuration --------------------------------------------------------------
apt_dir=$top/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources/deb-src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Only the Debian archive's own entries, as source entries.
  if grep -q '^URIs:.*debian' "$f"; then
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$apt_dir/sources/deb-src.sources"
    echo >> "$apt_dir/sources/deb-src.sources"
  fi
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list > "$apt_dir/sources/deb-src.list"
fi
cat > "$apt_dir/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt_dir/sources/deb-src.list";
Dir::Etc::sourceparts "$apt_dir/sources";
Dir::State::lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
EOF
# apt's download sandbox user cannot write into the build tree.
[ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";' >> "$apt_dir/apt.conf"
export APT_CONFIG=$apt_dir/apt.conf

apt_updated=0
apt_update() {
  if [ $apt_updated -eq 0 ]; then
    apt-get update -qq
    apt_updated=1
  fi
}
ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1 || apt_update

# The newest source version the lists offer.
candidate() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V -r | head -1
}

# --- the recipes ------------------------------------------------------------------------------
cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$triple-gcc-posix -DCMAKE_CXX_COMPILER=$triple-g++-posix -DCMAKE_RC_COMPILER=$triple-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/$triple -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib)

build_json_c() {
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF \
    -DDISABLE_WERROR=ON -DBUILD_APPS=OFF -DCMAKE_SHARED_LINKER_FLAGS=-static
  cmake --build "$2" -j "$jobs"
  cmake --install "$2"
}

build_curl() {
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
  cmake --build "$2" -j "$jobs"
  cmake --install "$2"
}

build_libxml2() {
  local off=()
  for o in ICONV ICU LZMA PYTHON HTTP FTP ZLIB PROGRAMS TESTS MODULES CATALOG DOCB SCHEMATRON DEBUG; do
    off+=(-DLIBXML2_WITH_$o=OFF)
  done
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DBUILD_SHARED_LIBS=OFF "${off[@]}"
  cmake --build "$2" -j "$jobs"
  cmake --install "$2"
}

# The dfsg tarball has no win32/zlib1.rc, which the DLL needs: only the static library is built.
build_zlib() {
  cmake -S "$1" -B "$2" "${cmake_cross[@]}"
  cmake --build "$2" -j "$jobs" --target zlibstatic
  install -d "$prefix/include" "$prefix/lib"
  install -m 644 "$1/zlib.h" "$2/zconf.h" "$prefix/include/"
  install -m 644 "$2/libzlibstatic.a" "$prefix/lib/libz.a"
}

# librdkafka: static, with snappy and its bundled lz4; zlib is linked from this prefix. No TLS,
# SASL, zstd or curl (Debian has no OpenSSL for mingw-w64): the DLL talks to brokers in plain
# text. Its bundled cJSON would export itself from any DLL it is linked into: it is kept hidden.
build_librdkafka() {
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DRDKAFKA_BUILD_STATIC=ON -DRDKAFKA_BUILD_EXAMPLES=OFF \
    -DRDKAFKA_BUILD_TESTS=OFF -DWITH_SSL=OFF -DWITH_SASL=OFF -DWITH_ZSTD=OFF -DWITH_CURL=OFF -DENABLE_LZ4_EXT=OFF \
    -DWITH_ZLIB=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" -DWITH_PLUGINS=OFF \
    -DCMAKE_C_FLAGS=-DCJSON_HIDE_SYMBOLS
  cmake --build "$2" -j "$jobs" --target rdkafka
  install -d "$prefix/include/librdkafka" "$prefix/lib/pkgconfig"
  install -m 644 "$1/src/rdkafka.h" "$1/src/rdkafka_mock.h" "$prefix/include/librdkafka/"
  install -m 644 "$2/src/librdkafka.a" "$prefix/lib/"
  cat > "$prefix/lib/pkgconfig/rdkafka.pc" <<EOF
Name: rdkafka
Description: librdkafka, static, for mingw-w64
Version: $(sed -n 's/^Version: //p' "$1"/../*.dsc | cut -d- -f1)
Cflags: -I$prefix/include -DLIBRDKAFKA_STATICLIB
Libs: -L$prefix/lib -lrdkafka -lz -lws2_32 -lsecur32 -lcrypt32
EOF
}

# libmosquitto: the client library alone, static, its threads on winpthreads (for Windows the
# source names a pthreads-win32 folder of its own; the programs and DLLs link winpthreads
# statically already), without TLS, SOCKS or cJSON.
build_mosquitto() {
  sed -i -e 's#set (PTHREAD_LIBRARIES C:.*pthreadVC2.lib)#set (PTHREAD_LIBRARIES pthread)#' \
    -e 's#set (PTHREAD_INCLUDE_DIR C:.*include)#set (PTHREAD_INCLUDE_DIR "")#' "$1/CMakeLists.txt"
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON -DWITH_TLS=OFF \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_CJSON=OFF \
    -DWITH_LIB_CPP=OFF -DWITH_SOCKS=OFF -DWITH_UNIX_SOCKETS=OFF -DWITH_SRV=OFF
  cmake --build "$2" -j "$jobs" --target libmosquitto_static
  install -d "$prefix/include" "$prefix/lib/pkgconfig"
  install -m 644 "$1/include/mosquitto.h" "$1/include/mqtt_protocol.h" "$prefix/include/"
  install -m 644 "$2/lib/libmosquitto_static.a" "$prefix/lib/"
  cat > "$prefix/lib/pkgconfig/libmosquitto.pc" <<EOF
Name: libmosquitto
Description: libmosquitto, static, for mingw-w64
Version: $(sed -n 's/^Version: //p' "$1"/../*.dsc | cut -d- -f1)
Cflags: -I$prefix/include -DLIBMOSQUITTO_STATIC
Libs: -L$prefix/lib -lmosquitto_static -lws2_32
EOF
}

build_googletest() {
  cmake -S "$1" -B "$2" "${cmake_cross[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$2" -j "$jobs"
  cmake --install "$2"
}

# Header only: the upstream single header, compiled into the test that uses it.
build_cpp_httplib() {
  install -d "$prefix/include"
  install -m 644 "$1/httplib.h" "$prefix/include/"
}

build_nlohmann_json3() {
  install -d "$prefix/include/nlohmann"
  install -m 644 "$1/single_include/nlohmann/json.hpp" "$1/single_include/nlohmann/json_fwd.hpp" "$prefix/include/nlohmann/"
}

# Fetches and unpacks one source package into src/NAME; prints its version. A version that the
# mirror lacks (a security update not yet there) falls back to the release's own version.
fetch() {
  local name=$1 version=$2
  local dir=$top/src/$name
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -qq "$name=$version" >/dev/null 2>&1); then
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$name/$codename" >/dev/null 2>&1) || {
      echo "windows-deps: cannot fetch the source of $name" >&2
      return 1
    }
  fi
  sed -n 's/^Version: //p' "$dir"/*.dsc
}

# A package's recipe: its build function and the cross settings (the folder's own path left
# out), so a change to one recipe rebuilds that package alone.
recipe_of() {
  { declare -p cmake_cross | sed "s#$top#DIR#g"; declare -f "build_${1//-/_}"; } | sha256sum | cut -c1-16
}

mkdir -p "$top/src" "$top/build" "$top/stamps" "$prefix"
todo=()
for p in "${packages[@]}"; do
  v=$(candidate "$p")
  if [ -z "$v" ]; then
    apt_update
    v=$(candidate "$p")
  fi
  [ -n "$v" ] || { echo "windows-deps: no source package $p" >&2; exit 1; }
  # The stamp holds what was asked for, so a fallback version is not fetched again next time.
  if [ "$(cat "$top/stamps/$p" 2>/dev/null)" != "$v $(recipe_of "$p")" ]; then
    todo+=("$p:$v")
  fi
done

if ((${#todo[@]} == 0)); then
  exit 0
fi

# zlib first and alone: librdkafka's build looks for it in the prefix.
first=()
rest=()
for item in "${todo[@]}"; do
  if [ "${item%%:*}" = zlib ]; then first+=("$item"); else rest+=("$item"); fi
done

pids=()
names=()
for item in "${first[@]}" "${rest[@]}"; do
  p=${item%%:*}
  v=${item#*:}
  got=$(fetch "$p" "$v")
  echo "windows-deps: building $p $got"
  srcdir=$(find "$top/src/$p" -mindepth 1 -maxdepth 1 -type d | head -1)
  (
    set -e
    rm -rf "$top/build/$p" # a fresh build: a kept one may name another folder or recipe
    "build_${p//-/_}" "$srcdir" "$top/build/$p" > "$top/build/$p.log" 2>&1
    echo "$v $(recipe_of "$p")" > "$top/stamps/$p"
  ) &
  pids+=($!)
  names+=("$p")
  if [ "$p" = zlib ]; then
    zlib_status=0
    wait "${pids[-1]}" || zlib_status=$?
  fi
done

status=0
for i in "${!pids[@]}"; do
  rc=0
  if [ "${names[$i]}" = zlib ]; then rc=$zlib_status; else wait "${pids[$i]}" || rc=$?; fi
  if [ $rc -ne 0 ]; then
    echo "windows-deps: building ${names[$i]} failed; see $top/build/${names[$i]}.log" >&2
    tail -20 "$top/build/${names[$i]}.log" >&2 || true
    status=1
  fi
done
exit $status
