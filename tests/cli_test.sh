#!/bin/sh
# The kestrovin program: usage, the bundled sample, one file, exit codes.
# Usage: cli_test.sh PATH/TO/kestrovin
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
passes=0
check() {  # check NAME CONDITION...
  name=$1
  shift
  if "$@"; then echo "ok   $name"; passes=$((passes + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}

"$program" --help >help.txt 2>&1
check "--help exits 0" [ $? -eq 0 ]
check "--help names both forms" grep -q "kestrovin INPUT.bmp OUTPUT.bmp" help.txt

"$program" >sample.txt 2>&1
check "no arguments exits 0" [ $? -eq 0 ]
check "no arguments writes the sample here" [ -s sample-embossed.bmp ]
check "no arguments says where" grep -q "sample-embossed.bmp" sample.txt

"$program" sample-embossed.bmp again.bmp >one.txt 2>&1
check "one file exits 0" [ $? -eq 0 ]
check "one file adds nothing to the library's lines" [ "$(wc -l <one.txt)" -eq 3 ]
check "one file prints the size line first" grep -q "^Input image: 321x201 pixels$" one.txt

"$program" missing.bmp out.bmp >missing.txt 2>&1
check "missing input exits 1" [ $? -eq 1 ]
check "missing input prints nothing" [ ! -s missing.txt ]

"$program" only-one.bmp >usage.txt 2>&1
check "one argument exits 1" [ $? -eq 1 ]
check "one argument shows usage" grep -q "Usage" usage.txt

"$program" "$(printf 'bad\377.bmp')" out.bmp >bytes.txt 2>&1
check "a name that is not UTF-8 exits 1" [ $? -eq 1 ]

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
