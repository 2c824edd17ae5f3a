#!/bin/sh
# The kestrovin program as a user runs it: usage and exit codes, the lines it
# adds when the library prints none, '-' for standard input and output, many
# files into a directory, and the bundled sample found from where the
# program lies.
# Usage: cli_test.sh PATH/TO/kestrovin SOURCE_DIR VERSION
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
version=$3
sample=$source_dir/samples/sample.bmp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
. "$(dirname "$0")/../support/shell_checks.sh"
lines() { wc -l <"$1" | tr -d ' '; }
# run NAME ARGS...: the program's stdout in NAME.out, stderr in NAME.err,
# its exit status in $status.
run() {
  name=$1
  shift
  "$program" "$@" >"$name.out" 2>"$name.err" </dev/null
  status=$?
}

# Files: the sample, its embossing by the plain two-file call, and a file
# cut short in its pixel rows (the library prints an "Error: " line).
cp "$sample" good.bmp
"$program" good.bmp expected.bmp >/dev/null 2>&1
head -c 1000 good.bmp >cut.bmp

run help --help
check "--help exits 0" [ $status -eq 0 ]
check "--help is on stdout, names every form" \
  sh -c 'grep -q "kestrovin \[-q\] INPUT.bmp OUTPUT.bmp" help.out && grep -q -- "-o DIR" help.out && [ ! -s help.err ]'
check "--help gives every exit status, those after a signal too" \
  sh -c 'grep -q "2 for a usage error" help.out && grep -q "(130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP)" help.out'
run version --version
check "--version exits 0" [ $status -eq 0 ]
check "--version prints the project's version" [ "$(cat version.out)" = "kestrovin $version" ]

# Usage errors: exit 2, a short usage on stderr, nothing on stdout.
usage_case() {  # usage_case WHAT ARGS...
  what=$1
  shift
  run usage "$@"
  check "usage error exits 2: $what" [ $status -eq 2 ]
  check "usage error shows usage on stderr only: $what" \
    sh -c 'grep -q "^Usage: kestrovin" usage.err && [ ! -s usage.out ]'
}
usage_case "one file" good.bmp
usage_case "three files" good.bmp a.bmp b.bmp
usage_case "unknown option" --frobnicate good.bmp out.bmp
usage_case "-o without a directory" -o
usage_case "-o with no files" -o .
usage_case "-j 0" -o . -j 0 good.bmp
usage_case "-j without -o" -j 2 good.bmp out.bmp
usage_case "-v without -o" -v good.bmp out.bmp
usage_case "-q with -v" -q -v -o . good.bmp
usage_case "an ambiguous long option" --ver
usage_case "a value for a flag" --quiet=yes good.bmp out.bmp
usage_case "an unknown option in a bundle" -vx -o . good.bmp
usage_case "'-' among -o's inputs" -o . -

run sample
check "no arguments exits 0" [ $status -eq 0 ]
check "no arguments writes the sample here" cmp -s sample-embossed.bmp expected.bmp
check "no arguments says where" grep -q "into ./sample-embossed.bmp" sample.out

run one good.bmp again.bmp
check "one file exits 0" [ $status -eq 0 ]
check "one file: the library's three lines, nothing added" \
  sh -c '[ "$(wc -l <one.out)" -eq 3 ] && [ ! -s one.err ]'
check "one file prints the size line first" grep -q "^Input image: 321x201 pixels$" one.out

# The library fails without a line: the program names the path and reason.
run missing missing.bmp out.bmp
check "missing input exits 1" [ $status -eq 1 ]
check "missing input: one line naming it and the reason" \
  [ "$(cat missing.err)" = "kestrovin: cannot open 'missing.bmp': No such file or directory" ]
check "missing input: the library printed nothing" [ ! -s missing.out ]
run nodir good.bmp no/such/dir/out.bmp
check "output in a missing directory exits 1" [ $status -eq 1 ]
check "output in a missing directory: the library's three lines" [ "$(lines nodir.out)" -eq 3 ]
check "output in a missing directory: one line naming it and the reason" \
  [ "$(cat nodir.err)" = "kestrovin: cannot create 'no/such/dir/out.bmp': No such file or directory" ]
mkdir adir
run isdir good.bmp adir
check "output that is a directory: its reason, the library not called" \
  sh -c '[ "$(cat isdir.err)" = "kestrovin: cannot create '"'adir'"': Is a directory" ] && [ ! -s isdir.out ]'
# Standard output whose reader is gone: the call still completes, and no
# temporary file is left behind by a process killed half-way.
/usr/bin/python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.call([sys.argv[1], "good.bmp", "closed.bmp"], stdout=w))' "$program" 2>/dev/null
check "stdout with no reader: the image is written, exit 0, no temporary file" \
  sh -c '[ $0 -eq 0 ] && cmp -s closed.bmp expected.bmp && ! ls .kestrovin-* >/dev/null 2>&1' $?
# The library printed its own line: it goes to stderr, after the file's name.
run cut cut.bmp out.bmp
check "cut-short input exits 1 with the library's line on stderr" \
  sh -c '[ $0 -eq 1 ] && [ "$(cat cut.err)" = "kestrovin: '"'cut.bmp'"': Cannot read pixel data at row 200" ]' "$status"
check "cut-short input: stdout has the progress line only" \
  [ "$(cat cut.out)" = "Input image: 321x201 pixels" ]
run bytes "$(printf 'bad\377.bmp')" out.bmp
check "a name that is not UTF-8 exits 1 and says so" \
  sh -c '[ $0 -eq 1 ] && grep -q "not valid UTF-8" bytes.err' "$status"

# '-': the image through pipes or redirections, the lines on stderr.
cat good.bmp | "$program" - - 2>pipe.err | cat >pipe.bmp
check "- - through pipes: the image on stdout equals the file-to-file result" \
  cmp -s pipe.bmp expected.bmp
check "- - through pipes: the library's lines on stderr" [ "$(lines pipe.err)" -eq 3 ]
"$program" - - <good.bmp >redirected.bmp 2>redirected.err
check "- - from and to files: the same image" cmp -s redirected.bmp expected.bmp
"$program" - from-stdin.bmp <good.bmp >stdin.out 2>&1
check "- as input alone: the same image, lines on stdout" \
  sh -c 'cmp -s from-stdin.bmp expected.bmp && [ "$(wc -l <stdin.out)" -eq 3 ]'
"$program" cut.bmp - >cut-stdout.bmp 2>cut-stdout.err
check "- as output of a failing call: the error on stderr, stdout empty" \
  sh -c '[ ! -s cut-stdout.bmp ] && grep -q "^kestrovin: .cut.bmp.: Cannot read pixel data" cut-stdout.err'

# Many files: one bad file among good ones.
mkdir in out other
for n in 1 2 3; do cp good.bmp "in/good$n.bmp"; done
cp cut.bmp in/bad.bmp
run batch -o out in/good1.bmp in/bad.bmp in/good2.bmp in/good3.bmp
check "batch with a bad file exits 1" [ $status -eq 1 ]
check "batch: every good output exact" \
  sh -c 'for n in 1 2 3; do cmp -s out/good$n.bmp expected.bmp || exit 1; done'
check "batch: the bad file reported by name with the library's line" \
  grep -q "^kestrovin: .in/bad.bmp.: Cannot read pixel data at row 200$" batch.err
check "batch: no output for the bad file" [ ! -e out/bad.bmp ]
check "batch: the summary line ends the run" \
  sh -c 'tail -n 1 batch.err | grep -q "^kestrovin: 3 embossed, 1 failed, 4 files, [0-9.]* s$"'
check "batch: nothing on stdout, no progress bar off a terminal" \
  sh -c '[ ! -s batch.out ] && ! grep -q "$(printf "\r")" batch.err'
rm -f out/*
run batch1 -j 1 -o out in/good1.bmp missing.bmp
check "batch -j 1: the missing file's reason, exit 1" \
  sh -c '[ $0 -eq 1 ] && cmp -s out/good1.bmp expected.bmp &&
         grep -q "^kestrovin: cannot open .missing.bmp.: No such file or directory$" batch1.err' "$status"
run verbose -v -o out in/good1.bmp
check "batch -v: each line after the file's name" \
  sh -c '[ $0 -eq 0 ] && [ "$(grep -c "^in/good1.bmp: " verbose.out)" -eq 3 ]' "$status"
run nodir -o no-such-dir in/good1.bmp
check "batch into a missing directory: exit 1, its reason" \
  sh -c '[ $0 -eq 1 ] &&
    grep -q "^kestrovin: cannot use .no-such-dir. as the output directory: No such file or directory$" nodir.err' "$status"
mkdir many many-out
for n in $(seq 1 40); do cp good.bmp "many/$n.bmp"; done
(ulimit -n 16 && "$program" -j 40 -o many-out many/*.bmp >many.out 2>many.err)
check "batch with -j beyond the descriptor limit: files wait for a worker, none fails" \
  sh -c '[ $0 -eq 0 ] && for n in $(seq 1 40); do cmp -s many-out/$n.bmp expected.bmp || exit 1; done' $?
cp good.bmp other/good1.bmp
rm -f out/*
run same -o out in/good1.bmp other/good1.bmp
check "batch: a second input of the same name is refused, the first kept" \
  sh -c '[ $0 -eq 1 ] && cmp -s out/good1.bmp expected.bmp &&
         grep -q "^kestrovin: .other/good1.bmp.: not embossed: .out/good1.bmp. is already the output of .in/good1.bmp.$" same.err' "$status"
cp good.bmp out/own.bmp
run own -o out out/own.bmp
check "batch: an input that is its own output is left as it is" \
  sh -c '[ $0 -eq 1 ] && cmp -s out/own.bmp good.bmp && grep -q "its own output" own.err' "$status"

# The diagnosis in batch mode: a refused file, a directory as input, a
# missing input, each on its own line; the good file embossed.
rm -f out/*
cp "$source_dir/tests/data/bmpsuite/g/rgb32.bmp" in/p32.bmp
mkdir in/sub
run batchwhy -j 2 -o out in/p32.bmp in/sub in/good1.bmp missing.bmp
check "batch: each failure's reason, the good file embossed" \
  sh -c '[ $0 -eq 1 ] && cmp -s out/good1.bmp expected.bmp &&
    grep -qx "kestrovin: .in/p32.bmp.: Only 24-bit BMP files are supported" batchwhy.err &&
    grep -qx "kestrovin: cannot open .in/sub.: Is a directory" batchwhy.err &&
    grep -qx "kestrovin: cannot open .missing.bmp.: No such file or directory" batchwhy.err &&
    [ "$(wc -l <batchwhy.err)" -eq 4 ] && [ ! -s batchwhy.out ]' "$status"
rm -f out/*
run batchverbose -v -o out cut.bmp
check "batch -v: the progress lines on stdout, the error line on stderr only" \
  sh -c '[ "$(cat batchverbose.out)" = "cut.bmp: Input image: 321x201 pixels" ] &&
    grep -qx "kestrovin: .cut.bmp.: Cannot read pixel data at row 200" batchverbose.err' "$status"

# An output that is standard output's own file is standard output: the
# image alone goes there, byte for byte, and the lines go to stderr.
"$program" good.bmp /dev/stdout >devstdout.bmp 2>devstdout.err
check "/dev/stdout as output: the image exact, the lines on stderr" \
  sh -c '[ $0 -eq 0 ] && cmp -s devstdout.bmp expected.bmp && [ "$(wc -l <devstdout.err)" -eq 3 ]' $?
"$program" good.bmp /proc/self/fd/1 2>/dev/null | cat >procfd.bmp
check "/proc/self/fd/1 through a pipe: the image exact" cmp -s procfd.bmp expected.bmp
: >same-as-stdout.bmp
"$program" good.bmp same-as-stdout.bmp >same-as-stdout.bmp 2>same-as-stdout.err
check "an output that stdout is redirected to: the image exact" \
  sh -c '[ $0 -eq 0 ] && cmp -s same-as-stdout.bmp expected.bmp' $?

# -q: nothing on success, the errors still.
run quiet -q good.bmp quiet.bmp
check "-q: success prints nothing" \
  sh -c '[ $0 -eq 0 ] && cmp -s quiet.bmp expected.bmp && [ ! -s quiet.out ] && [ ! -s quiet.err ]' "$status"
run quietcut -q cut.bmp out.bmp
check "-q: a failure still says why, on stderr only" \
  sh -c '[ $0 -eq 1 ] && [ ! -s quietcut.out ] && grep -qx "kestrovin: .cut.bmp.: Cannot read pixel data at row 200" quietcut.err' "$status"
rm -f out/*
run quietbatch -qo out in/good1.bmp in/good2.bmp
check "-q with -o: no summary on success" \
  sh -c '[ $0 -eq 0 ] && [ ! -s quietbatch.out ] && [ ! -s quietbatch.err ] && cmp -s out/good2.bmp expected.bmp' "$status"
run quietbatchbad -q -o out in/good3.bmp cut.bmp
check "-q with -o: a failure and the summary" \
  sh -c '[ $0 -eq 1 ] && [ "$(wc -l <quietbatchbad.err)" -eq 2 ] && tail -n 1 quietbatchbad.err | grep -q "1 embossed, 1 failed"' "$status"

# Options as getopt parses them: bundles, --opt=value, unique prefixes.
getopt_case() {  # getopt_case WHAT ARGS...: embosses in/good1.bmp into out
  what=$1
  shift
  rm -f out/*
  run getopt "$@"
  check "getopt form: $what" sh -c '[ $0 -eq 0 ] && cmp -s out/good1.bmp expected.bmp' "$status"
}
getopt_case "-vo DIR" -vo out in/good1.bmp
getopt_case "-qoDIR -j1" -qoout -j1 in/good1.bmp
getopt_case "--output-dir=DIR" --output-dir=out in/good1.bmp
getopt_case "--out DIR --jo=1" --out out --jo=1 in/good1.bmp
getopt_case "options after the files" in/good1.bmp -o out -j 1
run jobsword -o out -j abc in/good1.bmp
check "-j abc: not a number" grep -q "^kestrovin: '-j abc': the number of jobs is not a number$" jobsword.err
run jobsbig -o out --jobs=99999999999 in/good1.bmp
check "-j 99999999999: too large, told apart" \
  grep -q "^kestrovin: '--jobs 99999999999': the number of jobs is too large (the most is 999999)$" jobsbig.err

# The bundled sample, found from the program's directory: in a moved tree
# (the same path to the source tree's samples/), in an installed layout
# (PREFIX/share/kestrovin), and a clear line when neither holds it.
from_source=$(realpath --relative-to="$source_dir" "$(dirname "$program")")
mkdir -p "moved/$from_source" moved/samples prefix/bin prefix/share/kestrovin alone/bin here
cp "$program" "moved/$from_source/kestrovin"
cp "$sample" moved/samples/sample.bmp
cp "$program" prefix/bin/kestrovin
cp "$sample" prefix/share/kestrovin/sample.bmp
cp "$program" alone/bin/kestrovin
(cd here && "$work/moved/$from_source/kestrovin" >moved.out 2>&1)
check "sample found in a moved tree" \
  sh -c '[ $0 -eq 0 ] && grep -q "^Embossed $1/moved/samples/sample.bmp into" here/moved.out' $? "$work"
(cd here && "$work/prefix/bin/kestrovin" >installed.out 2>&1)
check "sample found in an installed layout" \
  sh -c '[ $0 -eq 0 ] && grep -q "^Embossed $1/prefix/share/kestrovin/sample.bmp into" here/installed.out &&
         cmp -s here/sample-embossed.bmp expected.bmp' $? "$work"
(cd here && "$work/alone/bin/kestrovin" >alone.out 2>alone.err)
check "no sample: exit 1, one line naming where it looked" \
  sh -c '[ $0 -eq 1 ] && [ "$(wc -l <here/alone.err)" -eq 1 ] && [ ! -s here/alone.out ] &&
         grep -q "looked for .*$1/alone/share/kestrovin/sample.bmp" here/alone.err' $? "$work"

report
