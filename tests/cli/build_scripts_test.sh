#!/bin/sh
# ./run and ./test on a copy of the tree: quiet when the build succeeds; when
# configuring or compiling fails, cmake's or the compiler's own error and the
# failed command are shown, and the exit status is not 0.
# Usage: build_scripts_test.sh SOURCE_DIR
set -u
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./sample-embossed.bmp \
  -cf - . | tar -C "$tree" -xf -
cd "$work" || exit 1
. "$(dirname "$0")/../support/shell_checks.sh"

"$tree/run" >good.out 2>good.err
check "./run builds and embosses the sample, exit 0" [ $? -eq 0 ]
check "./run prints the sample's lines and nothing of the build" \
  sh -c '[ "$(wc -l <good.out)" -eq 4 ] && grep -q "^Embossed .*sample.bmp into" good.out &&
         [ ! -s good.err ]'
check "./run builds the release preset into build/release" \
  sh -c '[ -x "$0/build/release/kestrovin" ] && grep -q "^CMAKE_BUILD_TYPE:STRING=Release$" \
         "$0/build/release/CMakeCache.txt"' "$tree"

# A compile error: a syntax error in the public header.
cp "$tree/include/kestrovin.h" header.bak
echo "int kestrovin_broken = ;" >>"$tree/include/kestrovin.h"
"$tree/run" >compile.out 2>compile.err
status=$?
check "./run with a compile error exits non-zero" [ $status -ne 0 ]
check "./run shows the compiler's error" grep -q "kestrovin.h:.*error: expected" compile.err
check "./run names the failed command" grep -q "^Failed (exit status [0-9]*): cmake --build" compile.err
check "./run with a compile error runs no program" [ ! -s compile.out ]
"$tree/test" >test.out 2>test.err
status=$?
check "./test with a compile error exits non-zero, shows the error and the command" \
  sh -c '[ $0 -ne 0 ] && grep -q "kestrovin.h:.*error: expected" test.err &&
         grep -q "^Failed (exit status [0-9]*): cmake --build --preset test" test.err' $status
check "./test configures the test preset in build/test: RelWithDebInfo, warnings as errors" \
  sh -c 'grep -q "^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$" "$0/build/test/CMakeCache.txt" &&
         grep -q "^KESTROVIN_WERROR:BOOL=ON$" "$0/build/test/CMakeCache.txt"' "$tree"
cp header.bak "$tree/include/kestrovin.h"

# A configure error: a command CMake doesn't know.
echo "kestrovin_no_such_command()" >>"$tree/CMakeLists.txt"
"$tree/run" >configure.out 2>configure.err
status=$?
check "./run with a CMake error exits non-zero" [ $status -ne 0 ]
check "./run shows CMake's error" grep -q "Unknown CMake command \"kestrovin_no_such_command\"" configure.err
check "./run names the failed configure command" grep -q "^Failed (exit status [0-9]*): cmake --preset release" configure.err

report
