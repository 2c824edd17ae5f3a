#!/usr/bin/env bash
# CI for the platforms: the README's install commands as written (build,
# install into a prefix and run the installed program, the four .debs, the
# consumer found by CMake and by pkg-config), the install tree moved and the
# .debs unpacked (the program run where it lies, the consumer built again),
# lintian on the .debs and the .debs installed with dpkg; the soft-float ARM
# build under QEMU; the Windows DLLs, x86-64 and x86, under Wine. Every build
# step runs through scripts/quietly, so a failing one shows its error.
#   .ci/platforms.sh [install] [arm] [windows] [windows32]   (all by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/platforms
jobs=${KESTROVIN_JOBS:-$(nproc)}  # KESTROVIN_JOBS: fewer on a shared machine
steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=(install arm windows windows32)

packages=(cmake ninja-build g++ pkg-config dpkg-dev)
for step in "${steps[@]}"; do
  case $step in
    install) packages+=(file lintian python3) ;;
    arm) packages+=(g++-arm-linux-gnueabi qemu-user googletest binutils-arm-linux-gnueabi) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest python3) ;;
    windows32)
      # 32-bit Wine comes from Debian's i386 architecture.
      packages+=(g++-mingw-w64-i686-posix wine wine32:i386 googletest python3)
      if [[ $(id -u) -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
      fi
      ;;
  esac
done
"$root/scripts/install-deps" "${packages[@]}"

section() { echo "== platforms: $* ($SECONDS s)"; }

# What must run however a step ends: Wine's servers stopped, the packages
# that the dpkg check installed removed.
cleanups=()
cleanup() {
  local command
  for command in "${cleanups[@]}"; do eval "$command" || true; done
}
trap cleanup EXIT

# Every build step runs through it: its output kept aside, and shown with
# the failed command if it fails.
quietly=$root/scripts/quietly

# The project's version, as the build at $1 was configured with it.
project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# The sh blocks of the README between its install-commands markers, as the
# user copies them.
readme_install_commands() {
  awk '/<!-- install-commands:begin/ { inside = 1; next }
       /<!-- install-commands:end/ { inside = 0 }
       inside && /^```sh$/ { code = 1; next }
       inside && /^```$/ { code = 0; next }
       inside && code' "$root/README.md"
}

check_install() {
  section "install: the README's commands, find_package, pkg-config, .debs"
  local src=$out/readme-src home=$out/readme-home moved=$out/moved
  rm -rf "$src" "$home" "$moved" "$out/deb-root"
  mkdir -p "$out" "$src" "$home"
  # What every consumer must write: the build tree's own program's output.
  local build=$out/host
  "$quietly" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTROVIN_BUILD_TESTS=OFF
  "$quietly" cmake --build "$build" -j "$jobs"
  "$build/kestrovin" "$root/samples/sample.bmp" "$out/reference.bmp" >/dev/null

  # The README's commands, word for word, on a copy of the sources without
  # a build directory and with a HOME of their own.
  local commands=$out/readme-install.sh
  readme_install_commands > "$commands"
  [[ $(grep -c 'cpack -G DEB' "$commands") -eq 1 ]] || {
    echo "README.md: no install commands between the install-commands markers" >&2; exit 1; }
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
  # Group-writable, as a release tarball (git archive) extracted as root
  # leaves it: the packages must not inherit those modes.
  chmod -R g+w "$src"
  (cd "$src" && "$quietly" env HOME="$home" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" bash -euxo pipefail "$commands")
  local prefix=$home/kestrovin libdir version
  version=$(project_version "$src/build/package")
  libdir=lib/$(cc -print-multiarch)
  [[ -d $prefix/$libdir ]] || libdir=lib
  for result in "$src/build/embossed-installed.bmp" "$src/build/embossed-pc.bmp" \
      "$src/build/embossed-cmake.bmp"; do
    cmp "$result" "$out/reference.bmp"
  done
  # The README's programs ran against the installed library, not the build tree's.
  for program in "$prefix/bin/kestrovin" "$src/build/emboss-pc" \
      "$src/build/consumer/emboss_consumer"; do
    uses_library "$program" "$prefix/$libdir"
  done
  echo "README install commands: ok (the installed program, pkg-config and find_package consumers match)"

  for file in include/kestrovin.h "$libdir/libkestrovin.so" "$libdir/libkestrovin.so.1" \
      "$libdir/libkestrovin.so.$version" "$libdir/cmake/Kestrovin/KestrovinConfig.cmake" \
      "$libdir/pkgconfig/kestrovin.pc" bin/kestrovin share/man/man1/kestrovin.1.gz \
      share/kestrovin/sample.bmp share/doc/kestrovin/LICENSE; do
    [[ -e $prefix/$file ]] || { echo "not installed: $file" >&2; exit 1; }
  done
  [[ $(readlink "$prefix/$libdir/libkestrovin.so") == libkestrovin.so.1 ]]
  [[ $(readlink "$prefix/$libdir/libkestrovin.so.1") == "libkestrovin.so.$version" ]]
  if [[ -f $root/python/kestrovin/__init__.py ]]; then
    [[ -f $prefix/lib/python3/dist-packages/kestrovin/__init__.py ]] || {
      echo "not installed: lib/python3/dist-packages/kestrovin" >&2; exit 1; }
  fi
  # Every path in the install tree is relative to where it lies: move it.
  mv "$prefix" "$moved"
  runs_where_it_lies "$moved" "$libdir" moved
  consume "$moved" "$libdir" moved

  local debs=("$src"/build/package/*.deb)
  [[ ${#debs[@]} -eq 4 ]] || { echo "expected four .debs: ${debs[*]}" >&2; exit 1; }
  for deb in "${debs[@]}"; do
    dpkg-deb --field "$deb" Package Version Architecture Depends | paste -sd ' '
    dpkg-deb -x "$deb" "$out/deb-root"
  done
  # The unpacked packages: the program runs where it lies too; kestrovin.pc
  # names /usr as Debian's own do, so pkg-config adds nothing for it, and a
  # consumer reads the tree as a sysroot.
  runs_where_it_lies "$out/deb-root/usr" "$libdir" deb
  system_pc_flags "$out/deb-root/usr/$libdir/pkgconfig"
  consume "$out/deb-root/usr" "$libdir" deb "$out/deb-root"

  section "install: lintian"
  # Tags down to the informational ones are shown; an error fails the check.
  # The packages are not uploaded to Debian, so their first changelog entry
  # closes no bug of Debian's.
  local status=0
  lintian --display-info --suppress-tags initial-upload-closes-no-bugs --fail-on error \
    "${debs[@]}" > "$out/lintian.txt" 2>&1 || status=$?
  grep -v '^running with root privileges' "$out/lintian.txt" || true
  [[ $status -eq 0 ]] || { echo "lintian found errors (status $status)" >&2; exit 1; }
  echo "lintian: no errors"

  section "install: the .debs installed with dpkg"
  if [[ $(id -u) -ne 0 ]]; then
    echo "dpkg check skipped: it installs packages, so it runs as root"
    return
  fi
  local names=(python3-kestrovin kestrovin libkestrovin-dev libkestrovin1) name
  for name in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
      echo "$name is installed on this machine already; remove it first" >&2
      exit 1
    fi
  done
  cleanups+=("dpkg --purge ${names[*]} >/dev/null")
  "$quietly" dpkg -i "${debs[@]}"
  local work=$out/dpkg-check
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && /usr/bin/kestrovin /usr/share/kestrovin/sample.bmp from-dpkg.bmp >/dev/null)
  cmp "$work/from-dpkg.bmp" "$out/reference.bmp"
  echo "installed kestrovin: ok"
  system_pc_flags "/usr/$libdir/pkgconfig"
  consume /usr "$libdir" dpkg
  if [[ -f $root/python/kestrovin/__init__.py ]]; then
    (cd "$work" && /usr/bin/python3 -c '
import sys, kestrovin
assert kestrovin.__file__.startswith("/usr/lib/python3/dist-packages/kestrovin/"), kestrovin.__file__
kestrovin.emboss("/usr/share/kestrovin/sample.bmp", "from-python.bmp")' >/dev/null)
    cmp "$work/from-python.bmp" "$out/reference.bmp"
    echo "installed python3-kestrovin: ok"
  fi
  "$quietly" dpkg --purge "${names[@]}"
  unset 'cleanups[${#cleanups[@]}-1]'
  for file in /usr/bin/kestrovin /usr/include/kestrovin.h /usr/share/kestrovin \
      "/usr/$libdir/libkestrovin.so.1" /usr/lib/python3/dist-packages/kestrovin; do
    [[ ! -e $file ]] || { echo "left behind after dpkg --purge: $file" >&2; exit 1; }
  done
  echo "packages removed, nothing left behind"
}

# The program loads libkestrovin.so.1 from the directory given (the installed
# one, not the build tree's); /lib and /usr/lib count as one.
uses_library() {
  local program=$1 dir=$2 loaded
  loaded=$(ldd "$program" | sed -n 's/^\s*libkestrovin\.so\.1 => \(\S*\) .*/\1/p')
  if [[ -z $loaded || $(realpath "$loaded") != $(realpath "$dir/libkestrovin.so.1") ]]; then
    echo "$program loads libkestrovin.so.1 from '${loaded}', not from $dir" >&2
    return 1
  fi
}

# The tree's program runs from where the tree lies: it finds the library
# through its RUNPATH ($ORIGIN/../lib/...) and the sample it embosses by
# default in ../share/kestrovin.
runs_where_it_lies() {
  local prefix=$1 libdir=$2 name=$3
  local work=$out/run-$name
  rm -rf "$work" && mkdir -p "$work"
  uses_library "$prefix/bin/kestrovin" "$prefix/$libdir"
  (cd "$work" && env -u LD_LIBRARY_PATH "$prefix/bin/kestrovin" >/dev/null)
  cmp "$work/sample-embossed.bmp" "$out/reference.bmp"
  echo "kestrovin ($name) runs where it lies: ok"
}

# kestrovin.pc in the directory given gives no -I or -L, only -lkestrovin:
# its directories are the system's (/usr), as with Debian's own .pc files.
system_pc_flags() {
  local flags
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs kestrovin | xargs)
  [[ $flags == -lkestrovin ]] || {
    echo "$1/kestrovin.pc: pkg-config --cflags --libs gives '$flags'" >&2; exit 1; }
  echo "kestrovin.pc ($1): no flags for /usr"
}

# Builds and runs the consumer against an installed tree, both ways; with a
# sysroot, pkg-config reads the tree's paths under it. The consumer also
# takes a name beyond ASCII in the C locale (it decodes UTF-8 itself) and
# refuses one that is not UTF-8 (exit status 2).
consume() {
  local prefix=$1 libdir=$2 name=$3 sysroot=${4:-} result status
  for way in cmake pkgconfig; do
    local build=$out/consumer-$name-$way
    rm -rf "$build"
    if [[ $way == cmake ]]; then
      "$quietly" cmake -S "$root/examples/consumer" -B "$build" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix"
    else
      "$quietly" env PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
        cmake -S "$root/examples/consumer" -B "$build" -G Ninja -DKESTROVIN_CONSUMER_USE_PKGCONFIG=ON
    fi
    "$quietly" cmake --build "$build"
    result=$build/embossed.bmp
    "$build/emboss_consumer" "$root/samples/sample.bmp" "$result" >/dev/null
    uses_library "$build/emboss_consumer" "$prefix/$libdir"
    cmp "$result" "$out/reference.bmp"
    cp "$root/samples/sample.bmp" "$build/résumé-日本.bmp"
    (cd "$build" && LC_ALL=C ./emboss_consumer résumé-日本.bmp embossé-日.bmp >/dev/null)
    cmp "$build/embossé-日.bmp" "$out/reference.bmp"
    status=0
    "$build/emboss_consumer" $'caf\xe9.bmp' "$build/x.bmp" 2>"$build/not-utf8.txt" || status=$?
    [[ $status -eq 2 ]] && grep -q 'not a UTF-8 name' "$build/not-utf8.txt" || {
      echo "consumer ($name, $way): a name that is not UTF-8 gave status $status" >&2; exit 1; }
    echo "consumer ($name, $way): ok, a non-ASCII name too"
  done
}

check_arm() {
  section "ARMv4T soft-float build, tests under qemu-arm -cpu pxa255"
  local build=$out/arm
  "$quietly" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVIN_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabi.cmake"
  "$quietly" cmake --build "$build" -j "$jobs"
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
  if arm-linux-gnueabi-objdump -d "$build/libkestrovin.so.$(project_version "$build")" |
      grep -E "$pattern"; then
    echo "the library calls software floating point" >&2; exit 1
  fi
  arm-linux-gnueabi-objdump -d "$build/tests/kestrovin_tests" | grep -E "$pattern" >/dev/null
  echo "libkestrovin.so (ARMv4T): no software floating-point calls"
}

# A Windows DLL and its tests under Wine, in a Wine prefix of its own:
#   check_windows_dll NAME TRIPLET TOOLCHAIN WINEARCH
check_windows_dll() {
  local name=$1 triplet=$2 toolchain=$3 arch=$4
  local build=$out/$name
  rm -f "$out/$name-tests.txt"
  # No .NET or browser engine is needed, so Wine doesn't look for them.
  export WINEPREFIX=$out/wine-$arch WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  cleanups+=("WINEPREFIX='$WINEPREFIX' wineserver -k >/dev/null 2>&1")
  # Wine's server is started here, outside ctest and with its output sent
  # away: one that a test started would hold ctest's pipes open, and ctest
  # would wait for it. The first command also creates the prefix.
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  "$quietly" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVIN_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$toolchain"
  "$quietly" cmake --build "$build" -j "$jobs"   # discovering the tests runs them under Wine
  local dll=$build/bin/kestrovin.dll
  "$triplet-objdump" -p "$dll" > "$build/objdump-p.txt"
  sed -n '/^The Export Tables/,/^\[Ordinal\/Name Pointer\] Table/{/^Name\|^Ordinal Base\|Export Address Table\s/p}' \
    "$build/objdump-p.txt"
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$build/objdump-p.txt"
  sed -n '/^The .rsrc Resource Directory section/,/Resources start/p' "$build/objdump-p.txt"
  local build_number
  build_number=$(sed -n 's/^KESTROVIN_BUILD_NUMBER:STRING=//p' "$build/CMakeCache.txt")
  /usr/bin/python3 "$root/tests/packaging/check_dll.py" "$triplet-objdump" "$dll" \
    "$(project_version "$build").$build_number"
  grep 'DLL Name' "$build/objdump-p.txt"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort > "$out/$name-tests.txt"
  WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
}

check_windows() {
  section "Windows x86-64 DLL (MinGW-w64), tests under Wine"
  check_windows_dll mingw64 x86_64-w64-mingw32 mingw-w64-x86_64.cmake win64
  same_windows_tests
}

# 32-bit Windows: the i686 DLL under Debian's 32-bit Wine (wine32:i386).
check_windows32() {
  section "Windows x86 DLL (MinGW-w64 i686), tests under 32-bit Wine"
  check_windows_dll mingw32 i686-w64-mingw32 mingw-w64-i686.cmake win32
  same_windows_tests
}

# Both DLLs, once both have run, have passed the same list of tests.
same_windows_tests() {
  [[ -f $out/mingw64-tests.txt && -f $out/mingw32-tests.txt ]] || return 0
  if ! diff "$out/mingw64-tests.txt" "$out/mingw32-tests.txt"; then
    echo "the x86-64 and x86 DLLs ran different tests" >&2
    exit 1
  fi
  echo "x86-64 and x86 DLLs: the same $(wc -l < "$out/mingw32-tests.txt") tests"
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
