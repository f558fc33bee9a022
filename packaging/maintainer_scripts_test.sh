#!/usr/bin/env bash
# Runs the package's maintainer scripts through an install, an upgrade, a removal and a purge
# without touching this machine: deb-systemd-helper works on the unpacked root (DPKG_ROOT), and
# the commands that would change the machine (adduser, addgroup, systemctl, deb-systemd-invoke)
# are stand-ins that write down how they were called. The starts and stops, which happen only
# under a running systemd, are checked in a mount namespace of their own that shows
# /run/systemd/system, with deb-systemd-helper a stand-in too.
#   packaging/maintainer_scripts_test.sh CONTROL_DIR ROOT SCRATCH
set -euo pipefail
control=$1
root=$2
scratch=$3
fail() { echo "maintainer scripts: $*" >&2; exit 1; }

stubs=$scratch/stubs
calls=$scratch/calls
mkdir -p "$stubs"
: >"$calls"
for cmd in adduser addgroup systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$calls" >"$stubs/$cmd"
done
# No user or group of that name exists yet.
printf '#!/bin/sh\necho "getent $*" >>"%s"\nexit 2\n' "$calls" >"$stubs/getent"
chmod +x "$stubs"/*
# What dpkg tells a maintainer script (deb-systemd-helper insists on being called from one).
export DPKG_MAINTSCRIPT_PACKAGE=gps-host DPKG_MAINTSCRIPT_ARCH=amd64
run() { # SCRIPT ARGS...: the script as dpkg runs it, into the unpacked root
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_NAME=$1 PATH="$stubs:$PATH" "$control/$1" "${@:2}" || fail "$* failed"
}
called() { grep -qx -- "$1" "$calls"; }

wants=$root/etc/systemd/system/multi-user.target.wants/gps-host.service
mask=$root/etc/systemd/system/gps-host.service

# A first install: the user and group made, the unit enabled.
run postinst configure ""
called "addgroup --system --quiet gps-host" || fail "no group made: $(cat "$calls")"
called "adduser --system --quiet --ingroup gps-host --home /var/lib/gps-host --no-create-home gps-host" ||
  fail "no user made: $(cat "$calls")"
[ -L "$wants" ] || fail "the unit is not enabled at the first install"

# An operator disables it; an upgrade keeps it disabled.
DPKG_ROOT=$root DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper disable gps-host.service >/dev/null
[ ! -e "$wants" ] || fail "deb-systemd-helper disable left the unit enabled"
run postinst configure 1.0.0
[ ! -e "$wants" ] || fail "an upgrade enabled the unit an operator disabled"
DPKG_ROOT=$root DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper enable gps-host.service >/dev/null

# What the service leaves while it runs.
mkdir -p "$root/var/lib/gps-host/var/platform" "$root/var/log/gps-host"
echo '{}' >"$root/var/lib/gps-host/var/platform/gps_config.json"
echo 'a line' >"$root/var/log/gps-host/gps-host.log"

# Removed: masked, its state kept; purged: the unit's links, the mask, the state and the logs go.
run prerm remove
run postrm remove
[ "$(readlink "$mask")" = /dev/null ] || fail "a removed package's unit is not masked"
[ -e "$root/var/lib/gps-host/var/platform/gps_config.json" ] || fail "a removal took the state"
run postrm purge
[ ! -e "$mask" ] && [ ! -L "$mask" ] || fail "the purge left the mask"
[ ! -L "$wants" ] || fail "the purge left the unit enabled"
[ ! -e "$root/var/lib/gps-host" ] || fail "the purge left /var/lib/gps-host"
[ ! -e "$root/var/log/gps-host" ] || fail "the purge left /var/log/gps-host"
if grep -q '^systemctl\|^deb-systemd-invoke' "$calls"; then
  fail "systemd was asked to act for an unpacked root: $(cat "$calls")"
fi

# Under a running systemd: started at the first install, restarted by an upgrade, stopped by a
# removal, left alone by an upgrade's prerm.
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s"\n' "$calls" >"$stubs/deb-systemd-helper"
chmod +x "$stubs/deb-systemd-helper"
: >"$calls"
if unshare --mount true 2>/dev/null; then
  unshare --mount --propagation private env PATH="$stubs:$PATH" sh -e -c '
    mount -t tmpfs gps-host-test /run
    mkdir -p /run/systemd/system
    "$1/postinst" configure ""
    "$1/postinst" configure 1.0.0
    "$1/prerm" upgrade 1.0.1
    echo "-- remove" >>"$2"
    "$1/prerm" remove' sh "$control" "$calls" || fail "the scripts failed under systemd: $(cat "$calls")"
  called "systemctl --system daemon-reload" || fail "no daemon-reload: $(cat "$calls")"
  called "deb-systemd-invoke start gps-host.service" || fail "not started at the first install: $(cat "$calls")"
  called "deb-systemd-invoke restart gps-host.service" || fail "not restarted by an upgrade: $(cat "$calls")"
  [ "$(sed -n '/^-- remove$/,$p' "$calls" | grep -c '^deb-systemd-invoke stop gps-host.service$')" = 1 ] &&
    [ "$(grep -c '^deb-systemd-invoke stop' "$calls")" = 1 ] ||
    fail "stopped other than once, at the removal: $(cat "$calls")"
  echo "maintainer scripts: enabled, started, restarted, stopped, masked and purged as dh_installsystemd does"
else
  echo "maintainer scripts: enabled, masked and purged; the start and stop were not checked (no mount namespace here)"
fi
