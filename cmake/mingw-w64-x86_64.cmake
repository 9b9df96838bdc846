# Cross build of kesta.exe for 64-bit Windows with Debian's mingw-w64.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The program is linked statically, so kesta.exe runs on its own, without the
# compiler's runtime DLLs beside it. Programs built here are run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The compilers with POSIX threads: only with them does the standard library
# have std::mutex, which GoogleTest needs. kesta itself starts no thread.
set(KESTA_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTA_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTA_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTA_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTA_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine keeps its state in a prefix of the build's own, so that building and
# testing neither use nor change ~/.wine, and its debugging notes stay off
# the tests' output.
find_program(KESTA_WINE wine)
if(KESTA_WINE)
  set(KESTA_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix"
      CACHE PATH "The Wine prefix in which the programs built here run")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${KESTA_WINE_PREFIX} WINEDEBUG=-all ${KESTA_WINE})
endif()
