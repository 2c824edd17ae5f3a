#!/usr/bin/env bash
# CI for the platforms: the installed package (found by CMake and by
# pkg-config, from an install tree that has been moved and from the .deb),
# the soft-float ARM build under QEMU, the Windows DLL under Wine, and the
# 32-bit Windows DLL's exports.
#   .ci/platforms.sh [install] [arm] [windows] [windows32]   (all by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/platforms
jobs=$(nproc)
steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=(install arm windows windows32)

packages=(cmake ninja-build g++ pkg-config dpkg-dev)
for step in "${steps[@]}"; do
  case $step in
    arm) packages+=(g++-arm-linux-gnueabi qemu-user googletest binutils-arm-linux-gnueabi) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest python3) ;;
    windows32) packages+=(g++-mingw-w64-i686-posix python3) ;;
  esac
done
"$root/scripts/install-deps" "${packages[@]}"

section() { echo "== platforms: $* ($SECONDS s)"; }

check_install() {
  section "install, find_package, pkg-config, .deb"
  local build=$out/host stage=$out/stage moved=$out/moved
  rm -rf "$stage" "$moved" "$out/deb-root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DKESTROVIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" >/dev/null
  # What the consumer must write: the build tree's own program's output.
  "$build/kestrovin" "$root/samples/sample.bmp" "$out/reference.bmp" >/dev/null
  cmake --install "$build" --prefix "$stage" >/dev/null
  # Every path in the package is relative to where it lies: move it.
  mv "$stage" "$moved"
  local libdir
  libdir=$(cd "$moved" && echo lib/*/pkgconfig | sed 's,/pkgconfig$,,')
  [[ -d $moved/$libdir ]] || libdir=lib
  for file in include/kestrovin.h "$libdir/libkestrovin.so" "$libdir/libkestrovin.so.1" \
      "$libdir/libkestrovin.so.1.0.0" "$libdir/cmake/Kestrovin/KestrovinConfig.cmake" \
      "$libdir/pkgconfig/kestrovin.pc"; do
    [[ -e $moved/$file ]] || { echo "not installed: $file" >&2; exit 1; }
  done
  [[ $(readlink "$moved/$libdir/libkestrovin.so") == libkestrovin.so.1 ]]
  [[ $(readlink "$moved/$libdir/libkestrovin.so.1") == libkestrovin.so.1.0.0 ]]
  consume "$moved" "$libdir" moved

  (cd "$build" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls "$build"/kestrovin_*.deb)
  dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends):'
  dpkg-deb -x "$deb" "$out/deb-root"
  consume "$out/deb-root/usr" "$libdir" deb
}

# Builds and runs the consumer against an installed tree, both ways.
consume() {
  local prefix=$1 libdir=$2 name=$3 result
  for way in cmake pkgconfig; do
    local build=$out/consumer-$name-$way
    rm -rf "$build"
    if [[ $way == cmake ]]; then
      cmake -S "$root/examples/consumer" -B "$build" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    else
      PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" cmake -S "$root/examples/consumer" \
        -B "$build" -G Ninja -DKESTROVIN_CONSUMER_USE_PKGCONFIG=ON >/dev/null
    fi
    cmake --build "$build" >/dev/null
    result=$build/embossed.bmp
    "$build/emboss_consumer" "$root/samples/sample.bmp" "$result" >/dev/null
    # The consumer must have used the installed library, not the build tree's.
    ldd "$build/emboss_consumer" | grep "$prefix/$libdir/libkestrovin.so.1" >/dev/null
    cmp "$result" "$out/reference.bmp"
    echo "consumer ($name, $way): ok"
  done
}

check_arm() {
  section "ARMv4T soft-float build, tests under qemu-arm -cpu pxa255"
  local build=$out/arm
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVIN_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabi.cmake" >/dev/null
  cmake --build "$build" >/dev/null
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  # Every object of the library is ARMv4T code...
  local object arch
  for object in "$build"/CMakeFiles/kestrovin_objects.dir/src/*/*.o; do
    arch=$(arm-linux-gnueabi-readelf -A "$object" | sed -n 's/.*Tag_CPU_arch: //p')
    [[ $arch == v4T ]] || { echo "$object is $arch code" >&2; exit 1; }
  done
  # ...and calls no software floating-point routine. The tests' float oracle
  # does, which shows that the pattern finds such calls.
  local pattern='__aeabi_(f|d|[iul]+2[fd])|__(add|sub|mul|div)[sd]f3|__float'
  if arm-linux-gnueabi-objdump -d "$build/libkestrovin.so.1.0.0" | grep -E "$pattern"; then
    echo "the library calls software floating point" >&2; exit 1
  fi
  arm-linux-gnueabi-objdump -d "$build/tests/kestrovin_tests" | grep -E "$pattern" >/dev/null
  echo "libkestrovin.so (ARMv4T): no software floating-point calls"
}

check_windows() {
  section "Windows x86-64 DLL (MinGW-w64), tests under Wine"
  local build=$out/mingw64
  # No .NET or browser engine is needed, so Wine doesn't look for them.
  export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # Wine's server is started here, outside ctest and with its output sent
  # away: one that a test started would hold ctest's pipes open, and ctest
  # would wait for it. The first command also creates the prefix.
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVIN_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build "$build" >/dev/null
  local dll=$build/bin/kestrovin.dll
  x86_64-w64-mingw32-objdump -p "$dll" > "$build/objdump-p.txt"
  sed -n '/^The Export Tables/,/^\[Ordinal\/Name Pointer\] Table/{/^Name\|^Ordinal Base\|Export Address Table\s/p}' \
    "$build/objdump-p.txt"
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$build/objdump-p.txt"
  sed -n '/^The .rsrc Resource Directory section/,/Resources start/p' "$build/objdump-p.txt"
  /usr/bin/python3 "$root/tests/check_dll.py" x86_64-w64-mingw32-objdump "$dll"
  grep 'DLL Name' "$build/objdump-p.txt"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  wineserver -k >/dev/null 2>&1 || true
}

# 32-bit Windows: the DLL alone. Its tests would need 32-bit Wine, which
# means adding Debian's i386 architecture to the machine.
check_windows32() {
  section "Windows x86 DLL (MinGW-w64 i686): exports and version resource"
  local build=$out/mingw32
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVIN_WERROR=ON \
    -DKESTROVIN_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-i686.cmake" >/dev/null
  cmake --build "$build" >/dev/null
  /usr/bin/python3 "$root/tests/check_dll.py" i686-w64-mingw32-objdump "$build/bin/kestrovin.dll"
}

for step in "${steps[@]}"; do
  case $step in
    install) check_install ;;
    arm) check_arm ;;
    windows) check_windows ;;
    windows32) check_windows32 ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
done
section "done"
