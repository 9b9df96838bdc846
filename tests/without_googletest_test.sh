#!/bin/sh
# Configures, builds and installs KESTA in a scratch directory as a machine
# without GoogleTest would (-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE): the
# configure must say that the tests are left out and go on, the build must
# make kesta, and the installation everything it installs.
#
# Usage: without_googletest_test.sh CMAKE SOURCE_DIRECTORY CXX_COMPILER
set -eu
cmake=$1
source=$2
compiler=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesta-bare-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if ! "$cmake" -S "$source" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAILED: the configure without GoogleTest failed"
    exit 1
fi
grep -q 'GoogleTest is missing' "$scratch/configure.log" ||
    { cat "$scratch/configure.log"; echo "FAILED: the configure did not say GoogleTest is missing"; exit 1; }
"$cmake" --build "$scratch/build" -j 4 >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; echo "FAILED: the build without GoogleTest failed"; exit 1; }
[ -x "$scratch/build/kesta" ] || { echo "FAILED: no kesta was built"; exit 1; }
[ ! -e "$scratch/build/tests/run_tests" ] || { echo "FAILED: tests were built"; exit 1; }
"$cmake" --install "$scratch/build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; echo "FAILED: the installation failed"; exit 1; }
for file in bin/kesta share/man/man1/kesta.1.gz share/doc/kesta/copyright; do
    [ -e "$scratch/prefix/$file" ] || { echo "FAILED: $file was not installed"; exit 1; }
done
case $("$scratch/prefix/bin/kesta" --version) in
    "kesta "[0-9]*.[0-9]*.[0-9]*) ;;
    *) echo "FAILED: the installed kesta does not answer --version"; exit 1 ;;
esac
echo "kesta built and installed without GoogleTest"
