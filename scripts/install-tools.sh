#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests of the
# given presets need and this machine lacks. Needs root when something is
# missing; otherwise it only checks.
# Usage: scripts/install-tools.sh [PRESET...]   (default: default)
set -euo pipefail
declare -A command_package=(
    [cmake]=cmake [make]=make [g++]=g++ [strace]=strace [faketime]=faketime
    [flock]=util-linux [setarch]=util-linux [tmux]=tmux [groff]=groff-base [man]=man-db
    [dpkg-shlibdeps]=dpkg-dev [iconv]=libc-bin
)
commands=(cmake make g++ strace faketime flock setarch tmux groff man dpkg-shlibdeps iconv)
packages=()
for preset in "${@:-default}"; do
    case $preset in
        clang | sanitize) commands+=(clang++) ; command_package[clang++]=clang
                          packages+=(libclang-rt-14-dev) ;;
        windows) commands+=(x86_64-w64-mingw32-g++-posix wine)
                 command_package[x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64
                 command_package[wine]=wine ; packages+=(wine64 googletest) ;;
    esac
done
missing=()
for command in "${commands[@]}"; do
    command -v "$command" >/dev/null 2>&1 || missing+=("${command_package[$command]}")
done
for header in /usr/include/gtest/gtest.h /usr/include/benchmark/benchmark.h; do
    [ -e "$header" ] || missing+=(libgtest-dev libgmock-dev libbenchmark-dev)
done
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
