#!/usr/bin/env bash
# Checks that every C++ file follows .clang-format and passes the checks of
# .clang-tidy: the native sources, tests and benchmark against the native
# build, the Windows layer against the mingw-w64 headers.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"

cmake -S . -B build-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKESTA_FUZZ=ON >/dev/null
cmake -S . -B build-lint-windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKESTA_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
mapfile -t native < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' |
    grep -v -e src/platform/windows/ -e windows_helper)
# One file a process, as many at once as there are CPUs.
printf '%s\n' "${native[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p build-lint 2>/dev/null

# clang parses the Windows layer, and the tests' Windows helper program, with
# mingw-w64's C++ library and Windows headers, not with gcc's own intrinsics,
# which clang does not know.
gcc_root=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
clang-tidy --quiet -p build-lint-windows \
    --extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++ \
    "--extra-arg=-isystem$gcc_root/include/c++" \
    "--extra-arg=-isystem$gcc_root/include/c++/x86_64-w64-mingw32" \
    --extra-arg=-isystem/usr/x86_64-w64-mingw32/include \
    src/platform/windows/*.cpp tests/windows_helper.cpp
echo "lint: clean"
