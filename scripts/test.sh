#!/usr/bin/env bash
# Builds kesta and its tests, then runs every test.
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake configure arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
