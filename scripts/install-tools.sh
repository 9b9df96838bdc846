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
kesta_install_missing "${entries[@]}"
