#!/bin/sh
# Runs one suite of the web tests: "module" (the WebAssembly module in node
# against the native library) or "page" (the page in headless Chromium).
# Usage: run.sh SUITE NATIVE_HOST SOURCE_DIR WASM_BUILD_DIR ARTIFACT_DIR
# Exits 77, which CTest counts as skipped, when emscripten, node or chromium
# isn't installed, saying what to install; with KESTROVIN_WEB_TESTS_REQUIRED=1
# (as .ci/web.sh sets it) a missing tool fails the test instead.
# node and whatever it starts (Chromium, servers) end with this script,
# however it ends (see support/processes.sh).
set -u
support=$(dirname "$0")/../support
. "$support/processes.sh"
processes_init "$support" "$0" "$@"
suite=$1 host=$2 source_dir=$3 wasm_build=$4 artifacts=$5
web=$source_dir/tests/web

skip() {
  echo "web_$suite skipped: $1 (scripts/install-deps $2, then build again; .ci/web.sh does all of it)"
  [ "${KESTROVIN_WEB_TESTS_REQUIRED:-0}" = 1 ] && exit 1
  exit 77
}

command -v emcmake >/dev/null 2>&1 || skip "emscripten is not installed" emscripten
command -v node >/dev/null 2>&1 || skip "node is not installed" nodejs
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  skip "node $(node --version) is older than 18" nodejs
if [ ! -f "$wasm_build/site/module/kestrovin-simd.wasm" ]; then
  echo "web_$suite: $wasm_build/site holds no module: the build did not make it"
  exit 1
fi

if [ "$suite" = page ]; then
  [ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed" chromium
  if [ ! -d "$web/node_modules/puppeteer-core" ]; then
    command -v npm >/dev/null 2>&1 || skip "npm is not installed" npm
    # The lockfile's versions; puppeteer-core downloads no browser.
    processes_run npm ci --prefix "$web" --no-audit --no-fund --loglevel=error >/dev/null ||
      skip "npm could not install puppeteer-core" npm
  fi
fi

mkdir -p "$artifacts"
export KESTROVIN_NATIVE_HOST="$host" KESTROVIN_SITE="$wasm_build/site"
export KESTROVIN_SOURCE="$source_dir" KESTROVIN_WEB_ARTIFACTS="$artifacts"
cd "$web" || exit 1
# Bounded: the test ends its browser and servers on SIGTERM; the kill
# follows if not.
processes_run timeout -k 20 540 node --test --test-timeout=300000 "${suite}_test.mjs"
status=$?
[ "$suite" = page ] && [ $status -eq 0 ] && echo "The page's screenshots: $artifacts"
exit $status
