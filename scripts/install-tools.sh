#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests of the
# given presets need and this machine lacks; the packages are listed in
# scripts/packages.sh. Needs root when something is missing; otherwise it
# only checks.
# Usage: scripts/install-tools.sh [PRESET...]   (default: default)
set -euo pipefail
source "$(dirname "$0")/packages.sh"
entries=()
for preset in "${@:-default}"; do
    preset_entries=$(kesta_preset_entries "$preset") || exit 2
    mapfile -t -O "${#entries[@]}" entries <<<"$preset_entries"
done
mapfile -t missing < <(kesta_missing_packages "${entries[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get "${kesta_apt_options[@]}" update -qq
apt-get "${kesta_apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
