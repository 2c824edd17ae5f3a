#!/usr/bin/env bash
# The batch's long-lived workers and how the program stops: a worker killed
# in the middle of a file, the lines of each file kept whole with many
# workers, SIGINT / SIGTERM / SIGHUP to the batch and to the one-file form,
# and the parent killed alone.
#
# A FIFO among the inputs holds a worker in the middle of a file for as long
# as the test needs: it is fed part of an image, and the rest only when the
# test has done what it does mid-run. Every program runs in a session of its
# own, so the test can see its workers (the same process group), and ends
# with its workers however the test ends (support/processes.sh). Every wait
# is bounded.
# Usage: workers_test.sh PATH/TO/kestrovin SOURCE_DIR
set -u
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$support/processes.sh"
processes_init "$support" "$0" "$@"
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
sample=$(cd "$2" && pwd)/samples/sample.bmp
work=$(mktemp -d)
processes_at_exit 'rm -rf "$work"'
cd "$work" || exit 1
. "$support/shell_checks.sh"

# group_members GROUP: the live processes of a process group, from /proc
# (after the command's name in stat: state, parent, group).
group_members() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    { read -r fields <"$stat"; } 2>/dev/null || continue
    set -- ${fields##*) }
    [ "$3" = "$GROUP" ] && [ "$1" != Z ] && { stat=${stat#/proc/}; echo "${stat%/stat}"; }
  done
}
# wait_until SECONDS COMMAND...: true once COMMAND is, false after SECONDS.
wait_until() {
  local tries=$(($1 * 50))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.02
  done
}
group_gone() { [ -z "$(GROUP=$1 group_members)" ]; }
alive() {
  local fields
  { read -r fields <"/proc/$1/stat"; } 2>/dev/null || return 1
  set -- ${fields##*) }
  [ "$1" != Z ]
}
# holds_open GROUP PATH: a process of the group has PATH open.
holds_open() {
  local pid fd
  for pid in $(GROUP=$1 group_members); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && { echo "$pid"; return 0; }
    done
  done
  return 1
}
# start NAME ARGS...: the program in a session of its own, in the
# background; its pid (which is its group) in $pid.
start() {
  local name=$1
  shift
  processes_start "$program" "$@" >"$name.out" 2>"$name.err" 7>&-
  pid=$processes_pid
}
# finish: waits for the program started last, at most 20 s; $status.
finish() {
  if ! wait_until 20 eval '! alive $pid'; then
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid"
  status=$?
}
# feed_part FIFO: opens FIFO for writing on descriptor 7 (read and write,
# so the open doesn't wait) with the image's first 30,000 bytes in it, less
# than a pipe holds; feed_rest writes the rest and closes it.
feed_part() { exec 7<>"$1"; head -c 30000 good.bmp >&7; }
feed_rest() { tail -c +30001 good.bmp >&7; exec 7>&-; }
no_temporary_files() { ! ls -a "$@" | grep -q '^\.kestrovin-.*\.tmp$'; }
# outputs_whole DIR: every .bmp in DIR is the exact embossing.
outputs_whole() {
  local file
  for file in "$1"/*.bmp; do [ -e "$file" ] || continue; cmp -s "$file" expected.bmp || return 1; done
}

export -f wait_until group_members group_gone no_temporary_files outputs_whole
cp "$sample" good.bmp
"$program" good.bmp expected.bmp >/dev/null 2>&1
head -c 1000 good.bmp >cut.bmp
mkdir in
for n in $(seq -w 1 60); do cp good.bmp "in/$n.bmp"; done
for n in 07 23 41; do cp cut.bmp "in/$n.bmp"; done

# A worker killed in the middle of a file: that file fails with the signal,
# a new worker takes the rest, and they are exact.
for jobs in 1 4; do
  rm -rf out && mkdir out && rm -f in/held.bmp && mkfifo in/held.bmp
  feed_part in/held.bmp
  start killed -v -j "$jobs" -o out in/01.bmp in/02.bmp in/held.bmp in/0[3-6].bmp in/[1-3]*.bmp
  worker=$(wait_until 10 holds_open "$pid" "$work/in/held.bmp" >/dev/null && holds_open "$pid" "$work/in/held.bmp")
  [ -n "$worker" ] && kill -KILL "$worker"
  finish
  exec 7>&-
  check "-j $jobs, a worker killed mid-file: that file fails with the signal" \
    grep -q "^kestrovin: 'in/held.bmp': the worker was killed by signal 9 (Killed)$" killed.err
  check "-j $jobs, a worker killed mid-file: -v shows the lines it had printed for it" \
    grep -q "^in/held.bmp: Input image: 321x201 pixels$" killed.out
  check "-j $jobs, a worker killed mid-file: the rest are exact, nothing for it" \
    bash -c '[ $(ls out | wc -l) -eq 35 ] && [ ! -e out/held.bmp ] && for f in out/*.bmp; do
             cmp -s $f expected.bmp || exit 1; done' 
  check "-j $jobs, a worker killed mid-file: exit 1, the summary counts it" \
    bash -c '[ $0 -eq 1 ] && tail -n 1 killed.err | grep -q "^kestrovin: 35 embossed, 2 failed, 37 files, "' "$status"
  check "-j $jobs, a worker killed mid-file: no process left" wait_until 5 group_gone "$pid"
done
rm -f in/held.bmp

# The lines of each file stay whole with many workers: grouped by file,
# each file's block is the block -j 1 prints.
mkdir -p out1 out8
"$program" -v -j 1 -o out1 in/*.bmp >serial.out 2>/dev/null
"$program" -v -j 8 -o out8 in/*.bmp >parallel.out 2>parallel.err
check "-v with 8 workers: each file's lines in one block" \
  [ "$(cut -d: -f1 parallel.out | uniq | wc -l)" -eq 60 ]
check "-v with 8 workers: each block as -j 1 prints it" \
  bash -c 'sort -s -t: -k1,1 parallel.out | cmp -s - serial.out'
check "-v with 8 workers: the three bad files' errors, after their names" \
  [ "$(grep -c "^kestrovin: 'in/[0-9]*.bmp': Cannot read pixel data at row" parallel.err)" -eq 3 ]

# Stop signals to the batch: the file in hand is finished, nothing more is
# started, the summary counts what was not, exit 128 + the signal. Sent to
# the program alone (kill) and to its whole group (a terminal's Ctrl-C).
for case in "INT 130 parent" "TERM 143 parent" "HUP 129 parent" "INT 130 group" "TERM 143 group"; do
  set -- $case
  rm -rf out && mkdir out && rm -f in/held.bmp && mkfifo in/held.bmp
  feed_part in/held.bmp
  start stop -j 1 -o out in/0[1-5].bmp in/held.bmp in/[1-3]*.bmp
  wait_until 10 holds_open "$pid" "$work/in/held.bmp" >/dev/null
  if [ "$3" = group ]; then kill -s "$1" -- "-$pid"; else kill -s "$1" "$pid"; fi
  wait_until 5 grep -q "stopping after the files in hand" stop.err
  feed_rest
  finish
  check "SIG$1 to the $3: exit $2" [ "$status" -eq "$2" ]
  check "SIG$1 to the $3: says why it stops" \
    grep -q "^kestrovin: stopping after the files in hand: signal [0-9]* (" stop.err
  check "SIG$1 to the $3: the file in hand finished, exact; none started after it" \
    bash -c 'cmp -s out/held.bmp expected.bmp && [ $(ls out | wc -l) -eq 6 ] && cmp -s out/01.bmp expected.bmp'
  check "SIG$1 to the $3: the summary counts the files not started" \
    bash -c 'tail -n 1 stop.err | grep -q "^kestrovin: 6 embossed, 0 failed, 30 not started, 36 files, [0-9.]* s$"'
  check "SIG$1 to the $3: no temporary file, no process left" \
    bash -c 'no_temporary_files out in && wait_until 5 group_gone $0' "$pid"
done
# Asked twice, the batch doesn't wait for a file that never ends: the
# worker is killed, its file reported, the summary printed.
rm -rf out && mkdir out && rm -f in/held.bmp && mkfifo in/held.bmp
feed_part in/held.bmp
start twice -j 2 -o out in/held.bmp in/[1-3]*.bmp
wait_until 10 holds_open "$pid" "$work/in/held.bmp" >/dev/null
kill -INT "$pid"
wait_until 5 grep -q "stopping after the files in hand" twice.err
kill -INT "$pid"
finish
exec 7>&-
check "SIGINT twice to the batch: exit 130, the file in hand killed, the summary" \
  bash -c '[ $0 -eq 130 ] && grep -q "^kestrovin: '\''in/held.bmp'\'': the worker was killed by signal 9" twice.err &&
           tail -n 1 twice.err | grep -q "^kestrovin: [0-9]* embossed, [0-9]* failed, \([0-9]* not started, \)\?31 files"' "$status"
check "SIGINT twice to the batch: no process left" wait_until 5 group_gone "$pid"
rm -f in/held.bmp

# The same, with every worker busy: many files, the signal once the first
# output is there; whatever was written is whole.
/usr/bin/python3 - <<'PY'
import struct
width, height = 1024, 1024
stride = width * 3
header = (b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54)
          + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height, 2835, 2835, 0, 0))
row = bytes((x * 7 + c * 50) & 255 for x in range(width) for c in range(3))
with open("big.bmp", "wb") as f:
    f.write(header + row * height)
PY
"$program" big.bmp big-expected.bmp >/dev/null
mkdir many
for n in $(seq 1 300); do ln big.bmp "many/$n.bmp"; done
for signal in "INT 130" "TERM 143"; do
  set -- $signal
  rm -rf out && mkdir out
  start busy -j 4 -o out many/*.bmp
  wait_until 10 bash -c '[ -n "$(ls out)" ]'
  kill -s "$1" "$pid"
  finish
  check "SIG$1 with 4 busy workers: exit $2, the summary last" \
    bash -c '[ $0 -eq $1 ] && tail -n 1 busy.err | grep -q "^kestrovin: [0-9]* embossed, 0 failed, [0-9]* not started, 300 files"' \
    "$status" "$2"
  check "SIG$1 with 4 busy workers: every output whole, no temporary file, no process left" \
    bash -c 'for f in out/*.bmp; do cmp -s $f big-expected.bmp || exit 1; done &&
             no_temporary_files out && wait_until 5 group_gone $0' "$pid"
done

# The parent killed alone: an idle worker ends at once, the one in the
# middle of a file finishes it (its lines go nowhere) and ends; nothing is
# left.
rm -rf out && mkdir out && rm -f in/held.bmp && mkfifo in/held.bmp
feed_part in/held.bmp
start orphan -j 2 -o out in/held.bmp in/[1-3]*.bmp
wait_until 10 holds_open "$pid" "$work/in/held.bmp" >/dev/null
wait_until 10 bash -c '[ $(ls out | wc -l) -ge 10 ]'
kill -KILL "$pid"
{ wait "$pid"; } 2>/dev/null
check "parent killed: the idle worker ends" \
  wait_until 5 bash -c '[ "$(GROUP=$0 group_members | wc -l)" -eq 1 ]' "$pid"
feed_rest
check "parent killed: the worker in the middle of a file finishes it and ends" \
  bash -c 'wait_until 5 group_gone $0 && cmp -s out/held.bmp expected.bmp' "$pid"
check "parent killed: every output whole, no temporary file" \
  bash -c 'outputs_whole out && no_temporary_files out'
rm -f in/held.bmp

# The one-file form: a stop signal lets the call finish, then exit 143;
# asked twice, it ends at once.
mkfifo held.bmp
feed_part held.bmp
start one held.bmp one.bmp
wait_until 10 holds_open "$pid" "$work/held.bmp" >/dev/null
kill -TERM "$pid"
sleep 0.1
feed_rest
finish
check "one file, SIGTERM: the call finishes, exact, exit 143" \
  bash -c '[ $0 -eq 143 ] && cmp -s one.bmp expected.bmp && [ "$(wc -l <one.out)" -eq 3 ]' "$status"
feed_part held.bmp
start twice held.bmp twice.bmp
wait_until 10 holds_open "$pid" "$work/held.bmp" >/dev/null
kill -INT "$pid"
sleep 0.1
kill -INT "$pid"
finish
exec 7>&-
check "one file, SIGINT twice: ends at once, 130 as the shell sees it" [ "$status" -eq 130 ]

report
