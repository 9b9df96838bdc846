#!/usr/bin/env bash
# Builds kesta with the default preset (in build/) and runs it once on a copy
# of example/, then shows what the run printed and the files it left. The
# checkout itself is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target kesta >/dev/null
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/kesta-example-XXXXXX")
cp example/* "$run_dir"/
kesta=$PWD/build/kesta
(cd "$run_dir" && "$kesta" > console.out; echo "exit status: $?")
cd "$run_dir"
echo "== console output (ESC shown as ^[, CR as ^M) =="
cat -v console.out
rm console.out
echo "== files left in $run_dir =="
ls -l
echo "== QM1_LOG.001 (CR shown as ^M) =="
cat -v QM1_LOG.001
echo "== QM1_LOG.LOG, code page 437 shown as UTF-8 =="
iconv -f CP437 -t UTF-8 QM1_LOG.LOG | tr -d '\r'
