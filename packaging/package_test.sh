#!/usr/bin/env bash
# Builds the Debian package of a build tree, checks it with lintian (no error, no warning),
# unpacks it into a scratch root and runs the installed programs from there, end to end:
# gps-host (finding the installed module by itself) with a recorder replaying a capture, and the
# installed gps-client subscribed to it. Checks the package's files (a man page per program,
# copyright, changelog, every document and the files its links name), conffiles and
# dependencies, the maintainer scripts (maintainer_scripts_test.sh), and the unit with
# systemd-analyze verify when that is installed.
#   packaging/package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gps-package-XXXXXX")
pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    echo "package test: failed; its files are in $scratch" >&2
    for f in "$scratch"/host.log "$scratch"/client.out "$scratch"/cpack.log; do
      [ -f "$f" ] && { echo "== $f" >&2; tail -n 40 "$f" >&2; }
    done
  else
    rm -rf "$scratch"
  fi
}
trap finish EXIT
fail() { echo "package test: $*" >&2; exit 1; }
# Whether the output of the command after the pattern holds it. The output is taken whole first:
# a "grep -q" at the end of a pipe leaves at its first match, and the writer's SIGPIPE then fails
# the pipe (pipefail) now and then.
output_has() {
  local pattern=$1 text
  shift
  text=$("$@") || return 1
  grep -q -- "$pattern" <<<"$text"
}
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed"
deb=$(ls "$scratch"/pkg/gps-host_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libjson-c5 libcurl4 libcpp-httplib; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
for conf in /etc/gps-host/gps-host.json /etc/logrotate.d/gps-host; do
  grep -qx "$conf" "$scratch/control/conffiles" || fail "$conf is not a conffile"
done
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no $script"
done
if grep -n 'systemctl' "$scratch/control/prerm"; then
  fail "prerm calls systemctl (deb-systemd-invoke honours policy-rc.d)"
fi

if command -v lintian >/dev/null; then
  # Errors and warnings fail; lintian's informational tags (I:) and its note about root do not.
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $out"
  echo "package test: lintian: no error, no warning"
else
  echo "package test: lintian is not installed (Debian's package lintian; scripts/setup.sh installs it): not run"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/gps-host usr/bin/gps-client usr/bin/gps-webserver usr/lib/gps-module/libgps.so \
  usr/lib/gps-module/libgpsplatform.so usr/lib/systemd/system/gps-host.service etc/gps-host/gps-host.json \
  etc/logrotate.d/gps-host usr/share/gps-host/examples/gps_config.json usr/share/doc/gps-host/copyright \
  usr/share/doc/gps-host/changelog.gz usr/share/doc/gps-host/README.md usr/share/doc/gps-host/docs/host.md \
  usr/share/doc/gps-host/docs/map.md; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
changelog=$(gzip -dc "$root/usr/share/doc/gps-host/changelog.gz")
grep -q "^gps-host ($(dpkg-deb -f "$deb" Version)) " <<<"${changelog%%$'\n'*}" ||
  fail "the changelog's first entry is not this version"
for program in "$root"/usr/bin/*; do
  page=$root/usr/share/man/man1/$(basename "$program").1.gz
  [ -s "$page" ] || fail "no man page for $(basename "$program")"
  output_has '^\.SH DESCRIPTION' gzip -dc "$page" || fail "$(basename "$program")'s man page has no description"
done
# Every document of the source tree is shipped, and every relative link of a shipped document
# leads to a shipped file.
for doc in "$source"/docs/*.md; do
  [ -e "$root/usr/share/doc/gps-host/docs/$(basename "$doc")" ] || fail "docs/$(basename "$doc") is not shipped"
done
while IFS= read -r doc; do
  for link in $(grep -o '](\([^)#: ]*\)[)#]' "$doc" | sed 's/^](//; s/[)#]$//'); do
    [ -e "$(dirname "$doc")/$link" ] || fail "${doc#"$root"} links to $link, which the package lacks"
  done
done < <(find "$root/usr/share/doc/gps-host" -name '*.md')
"$source/packaging/maintainer_scripts_test.sh" "$scratch/control" "$root" "$scratch" || fail "maintainer scripts"
grep -q '^ExecStart=/usr/bin/gps-host --config /etc/gps-host/gps-host.json ' \
  "$root/usr/lib/systemd/system/gps-host.service" || fail "the unit's ExecStart names other paths"
# Nothing of the build tree: the installed programs find their libraries through $ORIGIN.
output_has "libgpsplatform.so => $root/usr/bin/../lib/gps-module/" ldd "$root/usr/bin/gps-host" ||
  fail "gps-host does not load the installed libgpsplatform.so: $(ldd "$root/usr/bin/gps-host" | grep gps)"
output_has "^gps-host " "$root/usr/bin/gps-host" --version || fail "gps-host --version"
output_has "^gps-client " "$root/usr/bin/gps-client" --version || fail "gps-client --version"
output_has "^gps-webserver " "$root/usr/bin/gps-webserver" --version || fail "gps-webserver --version"
if [ -e "$root/usr/bin/gps-map" ]; then
  output_has "^gps-map " "$root/usr/bin/gps-map" --version || fail "gps-map --version"
fi

# The installed host, without --module, against the installed module; the capture appears once
# the client is subscribed.
mkdir -p "$scratch/work/var/platform"
echo '{"url":"disabled://no-upload","interval":0}' >"$scratch/work/var/platform/gps_config.json"
"$root/usr/bin/gps-host" --listen 127.0.0.1:0 --local-id PKG-HOST --workdir "$scratch/work" \
  --ctl-socket "$scratch/ctl/ctl.sock" --ready-file "$scratch/ready.json" --log-file "$scratch/host.log" \
  --recorder "PKG-1=file:$scratch/capture.log,wait=1,speed=max,backoff=20,backoff-max=40" &
pids+=($!)
wait_for 15 test -s "$scratch/ready.json" || fail "gps-host did not start"
grep -q "module $root/usr/lib/gps-module/libgps.so started" "$scratch/host.log" ||
  fail "gps-host did not take the installed module by default"
links=$(sed -n 's/.*"links":"\([^"]*\)".*/\1/p' "$scratch/ready.json")
"$root/usr/bin/gps-client" --connect "$links" --id PKG-HOST --subscribe PKG-1 >"$scratch/client.out" &
pids+=($!)
wait_for 15 grep -q '"kind":"ret"' "$scratch/client.out" || fail "the client was not subscribed"
# Whole at once: the source replays what the file holds when it opens it, and a copy under way
# holds only part of it (on a busy machine none).
cp "$source/data/nmea/bu353s4.log" "$scratch/capture.log.part"
mv "$scratch/capture.log.part" "$scratch/capture.log"
wait_for 20 grep -q '"kind":"event".*PKG-1' "$scratch/client.out" || fail "no position event reached the client"
output_has '"PKG-1"' "$root/usr/bin/gps-host" ctl --socket "$scratch/ctl/ctl.sock" status || fail "ctl status"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, but for the program's path, which is the scratch root's.
  sed "s|/usr/bin/gps-host|$root/usr/bin/gps-host|" "$root/usr/lib/systemd/system/gps-host.service" \
    >"$scratch/gps-host.service"
  out=$(systemd-analyze verify --man=no "$scratch/gps-host.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  echo "package test: systemd-analyze verify: the unit is clean"
else
  echo "package test: systemd-analyze is not installed; the unit was not verified"
fi
echo "package test: $(basename "$deb") built, unpacked and run"
