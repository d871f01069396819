# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's mingw-w64 (packages mingw-w64; wine64 runs the
# tests). The posix thread model is used so that std::thread and std::mutex exist; libgcc,
# libstdc++ and winpthread are linked statically, so the DLL needs only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVU_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KAVU_MINGW_PREFIX}-gcc-posix ${KAVU_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KAVU_MINGW_PREFIX}-g++-posix ${KAVU_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KAVU_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${KAVU_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs of the build run under Wine (ctest, test discovery).
find_program(KAVU_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KAVU_WINE)
  find_program(KAVU_WINE NAMES wine64 wine)
endif()
if(KAVU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVU_WINE}")
endif()

# Every program, the DLL included, carries its own runtime.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
