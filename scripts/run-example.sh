#!/usr/bin/env bash
# Builds kesta with the default preset (in build/) and runs it once on a copy
# of example/, then shows what the run printed and the files it left. The
# checkout itself is not touched, and the copy goes when the script ends.
# Needs only CMake and a C++ compiler (GoogleTest only for the tests); run as
# root, it installs them from Debian's packages where they are missing. After
# it, "cmake --install build" installs kesta, its manual page and its texts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
kesta_install_missing "${kesta_packages_build[@]}"
cmake --preset default >/dev/null
# kesta and what installing it takes: its manual page, changelog and
# copyright file.
cmake --build --preset default --target kesta package_files >/dev/null
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/kesta-example-XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
cp example/* "$run_dir"/
kesta=$PWD/build/kesta
(cd "$run_dir" && "$kesta" > console.out; echo "exit status: $?")
cd "$run_dir"
echo "== console output (ESC shown as ^[, CR as ^M) =="
cat -v console.out
rm console.out
echo "== files left by the run =="
ls -l
echo "== QM1_LOG.001 (CR shown as ^M) =="
cat -v QM1_LOG.001
echo "== QM1_LOG.LOG, code page 437 shown as UTF-8 =="
iconv -f CP437 -t UTF-8 QM1_LOG.LOG | tr -d '\r'
