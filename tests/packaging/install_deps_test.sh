#!/bin/sh
# ./test and scripts/install-deps when a package can't be installed, against
# a stand-in apt, dpkg, cmake and ctest on PATH (root's view, no system
# change, no network): a web tool that can't be had is named and the build
# and the tests run; a core package that can't be had fails ./test, naming
# it, before anything is built; the web tests without the tool are skipped
# and name it.
# Usage: install_deps_test.sh SOURCE_DIR
set -u
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
. "$source_dir/tests/support/shell_checks.sh"

mkdir -p tree stubs
cp "$source_dir/test" tree/
cp -R "$source_dir/scripts" tree/
# Every stand-in logs its command line. Every package is installed but
# those MISSING names; UNKNOWN have no installation candidate.
for tool in apt-get cmake ctest npm; do
  printf '#!/bin/sh\necho "%s $*" >>"$LOG"\n' "$tool" >"stubs/$tool"
done
cat >>stubs/apt-get <<'STUB'
if [ "$1" = install ]; then
  for package; do
    case " $UNKNOWN " in *" $package "*) echo "E: Unable to locate package $package" >&2; exit 100;; esac
  done
fi
STUB
cat >stubs/apt-cache <<'STUB'
#!/bin/sh
case " $UNKNOWN " in *" $2 "*) exit 0;; esac
printf '%s:\n  Installed: (none)\n  Candidate: 1.0\n  Version table:\n' "$2"
# As long as a real one can be: read only in part, it would fail the pipe.
seq -f '     1.0-%g 500' 20000
STUB
cat >stubs/dpkg-query <<'STUB'
#!/bin/sh
for package; do :; done
case " $MISSING " in *" $package "*) exit 1;; *) printf 'install ok installed';; esac
STUB
printf '#!/bin/sh\necho 0\n' >stubs/id
chmod 755 stubs/*
# run NAME MISSING UNKNOWN: ./test with the stand-ins; its exit status in
# NAME.status, its standard error in NAME.err, the commands in NAME.log.
run() {
  : >"$1.log"
  PATH="$work/stubs:$PATH" LOG="$work/$1.log" MISSING=$2 UNKNOWN=$3 \
    bash tree/test >"$1.out" 2>"$1.err"
  echo $? >"$1.status"
}

run web "emscripten chromium" "chromium"
check "a web tool missing: ./test exits 0" [ "$(cat web.status)" -eq 0 ]
check "a web tool missing: it is named, its tests said to be skipped" \
  grep -q "^Cannot install chromium (no installation candidate): the tests that need them will be skipped$" web.err
check "a web tool missing: the others are installed" grep -q "^apt-get install .* emscripten$" web.log
check "a web tool missing: the tree is built and tested" \
  sh -c 'grep -q "^cmake --build --preset test" web.log && grep -q "^ctest --preset test" web.log'

run core "python3-venv chromium" "python3-venv chromium"
check "a core package missing: ./test fails" [ "$(cat core.status)" -ne 0 ]
check "a core package missing: it is named" \
  grep -q "^Cannot install python3-venv (no installation candidate)$" core.err
check "a core package missing: nothing is installed, built or tested" \
  sh -c '! grep -q -E "^(apt-get install|cmake|ctest)" core.log'

run none "" ""
check "everything installed: ./test installs nothing" sh -c '! grep -q "^apt-get" none.log'
check "everything installed: ./test says nothing of packages" sh -c '! grep -q -i "install" none.err'
# The web tests, where the tool could not be had: skipped (77) and named;
# where CI requires them, failed instead.
# A PATH with the system's tools but none of the web's: the script and the
# process helpers it sources still find what they run.
mkdir nothing
for tool in dirname readlink od tr mktemp mkfifo rm setpriv setsid env kill sleep awk sed grep cat; do
  found=$(command -v "$tool") && ln -s "$found" "nothing/$tool"
done
PATH="$work/nothing" /bin/sh "$source_dir/tests/web/run.sh" page host "$source_dir" "$work/wasm" \
  "$work/artifacts" >skip.out 2>&1
check "no emscripten: the web test is skipped" [ $? -eq 77 ]
check "no emscripten: it says why and what to install" \
  grep -q "^web_page skipped: emscripten is not installed (scripts/install-deps emscripten" skip.out
KESTROVIN_WEB_TESTS_REQUIRED=1 PATH="$work/nothing" /bin/sh "$source_dir/tests/web/run.sh" page host \
  "$source_dir" "$work/wasm" "$work/artifacts" >required.out 2>&1
check "no emscripten, the web tests required: the test fails" [ $? -eq 1 ]
report
