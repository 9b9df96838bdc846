#!/usr/bin/env bash
# Builds kesta and its tests and runs every test, with the workflow presets
# of CMakePresets.json: default (g++, then the .deb), clang, sanitize, or
# windows (kesta.exe, its tests under Wine, then the .zip). The tests run in
# parallel, one per CPU. A failed run ends with the output of each test that
# failed and then their names, so that the last screen says what broke: in a
# parallel run of hundreds of tests, ctest prints a failure's output where
# it happens, far up.
# Usage: scripts/test.sh [PRESET...]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh "${@:-default}"
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
log=$(mktemp "${TMPDIR:-/tmp}/kesta-test-XXXXXX.log")
trap 'rm -f "$log"' EXIT

for preset in "${@:-default}"; do
    if ! cmake --workflow --preset "$preset" 2>&1 | tee "$log"; then
        if grep -q '^The following tests FAILED:' "$log"; then
            echo
            echo "== preset $preset: the output of each failed test =="
            awk -f scripts/failed-tests.awk "$log"
        fi
        echo "scripts/test.sh: the $preset workflow failed" >&2
        exit 1
    fi
done
