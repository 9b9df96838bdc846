#!/usr/bin/env bash
# Builds kesta and its tests and runs every test, with the workflow presets
# of CMakePresets.json: default (g++, then the .deb), clang, sanitize, or
# windows (kesta.exe, its tests under Wine, then the .zip). The tests run in
# parallel, one per CPU.
# Usage: scripts/test.sh [PRESET...]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh "${@:-default}"
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in "${@:-default}"; do
    cmake --workflow --preset "$preset"
done
