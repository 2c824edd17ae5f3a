# Windows x86 (32-bit) with Debian's MinGW-w64 cross compiler
# (g++-mingw-w64-i686-posix). Its tests run under 32-bit Wine (wine32:i386,
# from Debian's i386 architecture) in a WINEARCH=win32 prefix.
#   cmake -S . -B build/mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(kestrovin_triplet i686-w64-mingw32)

set(CMAKE_C_COMPILER ${kestrovin_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kestrovin_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kestrovin_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kestrovin_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTROVIN_WINE NAMES wine)
if(KESTROVIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVIN_WINE})
endif()
