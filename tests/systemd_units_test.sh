#!/bin/sh
# Checks the systemd units the .deb ships as examples (kesta@.service and
# kesta@.timer) with systemd-analyze verify, which must accept them without a
# single complaint: an unknown key or a bad value is only a warning to
# systemd, but here it fails the test. The units are templates, so they are
# verified as one instance, named after a scratch log directory; the service
# runs the kesta just built instead of /usr/bin/kesta, which systemd checks
# for. Exits 77 (skipped) where systemd-analyze is not installed.
#
# Usage: systemd_units_test.sh KESTA UNIT_DIRECTORY MANUAL_PAGE
set -eu
kesta=$1
units=$2
manual=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIPPED: systemd-analyze is not installed (Debian: systemd), the units are not checked"
    exit 77
fi
[ -x "$kesta" ] || { echo "FAILED: no kesta binary at $kesta"; exit 1; }
case $kesta in
    *[[:space:]\\\"\'%\|]*) echo "FAILED: cannot name $kesta on an ExecStart line"; exit 1 ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesta-units-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/logs" "$scratch/units"
instance=$(systemd-escape --path "$scratch/logs")
service=$scratch/units/kesta@$instance.service
timer=$scratch/units/kesta@$instance.timer

# The service must start /usr/bin/kesta, as installed by the package, on
# exactly one line; that line is the one pointed at the built binary.
count=$(grep -c -x 'ExecStart=/usr/bin/kesta' "$units/kesta@.service" || true)
if [ "$count" -ne 1 ]; then
    echo "FAILED: kesta@.service has $count lines ExecStart=/usr/bin/kesta, not 1"
    exit 1
fi
sed "s|^ExecStart=/usr/bin/kesta\$|ExecStart=$kesta|" "$units/kesta@.service" >"$service"
cp "$units/kesta@.timer" "$timer"

# systemd-analyze looks up Documentation=man:kesta(1) with man: give it the
# page from the source tree. Without man it cannot, and is told not to try.
man_option=
if command -v man >/dev/null 2>&1; then
    mkdir -p "$scratch/man/man1"
    cp "$manual" "$scratch/man/man1/kesta.1"
    MANPATH=$scratch/man
    export MANPATH
else
    echo "man is not installed: Documentation= is not looked up"
    man_option=--man=no
fi

status=0
systemd-analyze verify $man_option "$service" "$timer" >"$scratch/verify.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$scratch/verify.out" ]; then
    echo "FAILED: systemd-analyze verify (exit status $status) on kesta@.service and kesta@.timer:"
    sed "s|$scratch/units/||g" "$scratch/verify.out"
    exit 1
fi
echo "systemd-analyze verify accepts kesta@$instance.service and kesta@$instance.timer"
