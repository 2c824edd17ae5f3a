#!/bin/sh
# Why a call failed, through the program: each case of the diagnosis table
# (tools/kestrovin/diagnose.cpp) gives its exact line on standard error,
# the exit status 1, and nothing on standard output but progress lines.
# Usage: diagnosis_test.sh PATH/TO/kestrovin SOURCE_DIR
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
mounted=
cleanup() {
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
. "$(dirname "$0")/../support/shell_checks.sh"

# Permission cases need a user the permission bits apply to: as root, the
# program runs as nobody (the work directory is opened to it). The build
# tree may lie in a folder nobody can't enter, so nobody runs a copy of the
# program and its library from the work directory.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  mkdir bin
  cp "$program" bin/kestrovin
  cp -L "$(dirname "$program")/libkestrovin.so.1" bin/
  chmod 755 bin bin/kestrovin bin/libkestrovin.so.1
  as_user() {
    shift
    setpriv --reuid=65534 --regid=65534 --clear-groups -- \
      env LD_LIBRARY_PATH="$work/bin" "$work/bin/kestrovin" "$@"
  }
else
  as_user() { "$@"; }
fi

cp "$source_dir/samples/sample.bmp" good.bmp
cp "$source_dir/tests/data/bmpsuite/g/rgb32.bmp" p32.bmp
chmod 644 good.bmp p32.bmp
mkdir adir ro open
cp good.bmp ro/w.bmp
chmod 666 ro/w.bmp
chmod 555 ro
cp good.bmp open/readonly.bmp
chmod 444 open/readonly.bmp
chmod 777 open
ln -s no/such/target.bmp dangling.bmp

# Standard output holds only the library's progress lines.
only_progress() {
  ! grep -v -E '^(Input image: [0-9]+x[0-9]+ pixels|Input image loaded successfully|Applying emboss filter\.\.\.)$' "$1" >/dev/null
}

# diagnose WHAT STDERR [RUN...] -- ARGS...: the program on ARGS (through RUN,
# such as as_user) exits 1, prints exactly STDERR on standard error and only
# progress lines on standard output.
diagnose() {
  what=$1
  expected=$2
  shift 2
  run=
  while [ "$1" != "--" ]; do run="$run $1"; shift; done
  shift
  $run "$program" "$@" >case.out 2>case.err </dev/null
  status=$?
  check "$what: exit 1" [ $status -eq 1 ]
  check "$what: its line on stderr" [ "$(cat case.err)" = "$expected" ]
  check "$what: only progress lines on stdout" only_progress case.out
}

diagnose "row 1, input not UTF-8" \
  "kestrovin: cannot open 'bad$(printf '\377').bmp': the name is not valid UTF-8" \
  -- "bad$(printf '\377').bmp" out.bmp
diagnose "row 1, output not UTF-8" \
  "kestrovin: cannot create 'out$(printf '\377').bmp': the name is not valid UTF-8" \
  -- good.bmp "out$(printf '\377').bmp"
diagnose "row 2, a directory as input" "kestrovin: cannot open 'adir': Is a directory" \
  -- adir out.bmp
check "row 2: the library is not called" [ ! -s case.out ]
diagnose "row 3, a missing input" \
  "kestrovin: cannot open 'missing.bmp': No such file or directory" -- missing.bmp out.bmp
diagnose "row 3, an empty input name" "kestrovin: cannot open '': No such file or directory" \
  -- "" out.bmp
diagnose "row 4, a directory as output" "kestrovin: cannot create 'adir': Is a directory" \
  -- good.bmp adir
check "row 4: the library is not called" [ ! -s case.out ]
diagnose "row 5, an empty output name" "kestrovin: cannot create '': No such file or directory" \
  -- good.bmp ""
diagnose "row 6, a missing directory" \
  "kestrovin: cannot create 'no/such/dir/out.bmp': No such file or directory" \
  -- good.bmp no/such/dir/out.bmp
diagnose "row 6, a file as directory" "kestrovin: cannot create 'good.bmp/out.bmp': Not a directory" \
  -- good.bmp good.bmp/out.bmp
diagnose "row 6, a link to a missing directory" \
  "kestrovin: cannot create 'dangling.bmp': No such file or directory" -- good.bmp dangling.bmp
diagnose "row 7, an unwritable directory" \
  "kestrovin: cannot create 'ro/w.bmp': Permission denied (the output is written to a new file in 'ro' and renamed into place, so 'ro' must be writable)" \
  as_user -- good.bmp ro/w.bmp
check "row 7: the output is untouched" cmp -s ro/w.bmp good.bmp
diagnose "row 8, an unwritable output" \
  "kestrovin: cannot create 'open/readonly.bmp': Permission denied" as_user -- good.bmp open/readonly.bmp
diagnose "a refused file (32-bit)" "kestrovin: 'p32.bmp': Only 24-bit BMP files are supported" \
  -- p32.bmp out.bmp

# Rows 9 and 10: a write fails, and the system's reason follows the
# library's line. No temporary file is left behind.
write_error() {  # write_error WHAT REASON OUTPUT
  check "$1: exit 1" [ $status -eq 1 ]
  check "$1: the library's line, then the reason" sh -c '
    [ "$(wc -l <case.err)" -eq 2 ] &&
    head -n 1 case.err | grep -Eq "^kestrovin: .good.bmp.: Cannot write (pixel data at row [0-9]+|file header|info header|output file)$" &&
    [ "$(tail -n 1 case.err)" = "kestrovin: cannot write '\''$1'\'': $0" ]' "$2" "$3"
  check "$1: only progress lines on stdout" only_progress case.out
  check "$1: no output, no temporary file" sh -c '! ls "$(dirname "$0")"/.kestrovin-* "$0" >/dev/null 2>&1' "$3"
}
(ulimit -f 64 && exec "$program" good.bmp limited.bmp >case.out 2>case.err </dev/null)
status=$?
write_error "row 10, the file-size limit" "File too large" limited.bmp
# Row 11: a device written in place is on no file system's free space;
# the write's own errno says why, after the library's line.
"$program" good.bmp /dev/full >case.out 2>case.err </dev/null
check "a device that is full: exit 1, the library's line, then the write's reason" sh -c '[ $0 -eq 1 ] &&
  [ "$(wc -l <case.err)" -eq 2 ] && head -n 1 case.err | grep -Eq "^kestrovin: .good.bmp.: Cannot write " &&
  [ "$(tail -n 1 case.err)" = "kestrovin: cannot write '\''/dev/full'\'': No space left on device" ]' $?
mkdir full
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=64k kestrovin-full full 2>/dev/null; then
  mounted=$work/full
  "$program" good.bmp full/out.bmp >case.out 2>case.err </dev/null
  status=$?
  write_error "row 9, a full disk" "No space left on device" full/out.bmp
  umount full && mounted=
else
  echo "skip row 9 (a full disk): a small tmpfs can't be mounted here"
fi

report
