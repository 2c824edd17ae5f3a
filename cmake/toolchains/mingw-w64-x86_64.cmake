# Windows x86-64 with Debian's MinGW-w64 cross compiler
# (g++-mingw-w64-x86-64-posix); the tests run under Wine.
#   cmake -S . -B build/mingw64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kestrovin_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${kestrovin_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kestrovin_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kestrovin_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kestrovin_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTROVIN_WINE NAMES wine64 wine)
if(KESTROVIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVIN_WINE})
endif()
