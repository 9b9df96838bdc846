# Cross build of kesta.exe for 64-bit Windows with Debian's mingw-w64.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The program is linked statically, so kesta.exe runs on its own, without the
# compiler's runtime DLLs beside it. Programs built here are run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTA_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTA_MINGW_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTA_MINGW_TARGET}-g++)
set(CMAKE_RC_COMPILER ${KESTA_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTA_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KESTA_WINE wine)
if(KESTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTA_WINE})
endif()
