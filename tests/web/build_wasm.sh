#!/bin/sh
# Builds the WebAssembly module and the site under emcmake, as part of the
# native build when emscripten is installed: configured once, then built.
# Usage: build_wasm.sh SOURCE_DIR BUILD_DIR WERROR
set -eu
source_dir=$1 build_dir=$2 werror=$3
# Emscripten's link step finds its JavaScript helpers (acorn) through
# Debian's node module directory, whichever node comes first on PATH.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
if [ ! -f "$build_dir/build.ninja" ]; then
  emcmake cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTROVIN_WERROR="$werror"
fi
cmake --build "$build_dir"
# The npm package as well, where npm was found: the package's test installs it.
if cmake --build "$build_dir" --target help | grep -q '^npm-pack:'; then
  cmake --build "$build_dir" --target npm-pack
fi
