# The checks of a shell test, sourced by it: `check NAME CONDITION...` runs
# the condition and counts it; `report` prints the closing line CTest reads
# and sets the exit status.
failures=0
passes=0
check() {  # check NAME CONDITION...
  name=$1
  shift
  if "$@"; then echo "ok   $name"; passes=$((passes + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}
report() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
