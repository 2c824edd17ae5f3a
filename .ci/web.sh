#!/usr/bin/env bash
# CI: the WebAssembly module and its page on a fresh machine. Installs
# emscripten, node and Debian's chromium, puppeteer-core from the lockfile
# (it downloads no browser), builds the native library and the module, and
# runs the web tests, which must run here rather than skip.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps cmake ninja-build g++ libgtest-dev python3 emscripten nodejs chromium
command -v npm >/dev/null || scripts/install-deps npm
scripts/quietly npm ci --prefix tests/web --no-audit --no-fund
scripts/quietly cmake -S . -B build/ci-web -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVIN_WERROR=ON
scripts/quietly cmake --build build/ci-web --target kestrovin_native_host kestrovin_wasm
KESTROVIN_WEB_TESTS_REQUIRED=1 ctest --test-dir build/ci-web -R '^web_' --output-on-failure
# The benchmark's script must parse; its figures are compared by people.
node --check bench/web.mjs && bash -n bench/web
