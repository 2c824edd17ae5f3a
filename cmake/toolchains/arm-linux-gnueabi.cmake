# ARM without a floating-point unit: Debian's armel cross compiler
# (g++-arm-linux-gnueabi, soft-float ABI), code for ARMv4T. The tests run
# under qemu-user as an XScale PXA255 (ARMv5TE, no FPU), the oldest core
# that Debian's armel C library runs on.
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv4t -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv4t -mfloat-abi=soft")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTROVIN_QEMU_ARM qemu-arm)
if(KESTROVIN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVIN_QEMU_ARM} -cpu pxa255 -L /usr/arm-linux-gnueabi)
endif()
