#!/usr/bin/env bash
# Each of a small call's savings measured on its own: the library is built
# once as it is and once per saving with that saving undone (a one-line edit
# of a copy of the tree), and the size sweep runs them all side by side,
# interleaved, with the version before the savings where one is given. A
# variant's "vs kestrovin" above 1 is what its saving gains.
#   bench/savings.sh [--rounds N] [--sizes 64,256,512,1024] [--before SOURCE]
# SOURCE: a tree of the version before (git archive of it, say), built too.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=9 sizes=64,256,512,1024 before=
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: bench/savings.sh [--rounds N] [--sizes 64,512] [--before SOURCE]" >&2; exit 2 ;;
  esac
done
"$root/scripts/install-deps" cmake ninja-build g++ libbenchmark-dev libopencv-dev python3
out=$root/build/savings
mkdir -p "$out"

# NAME FILE FROM TO: the variant NAME undoes one saving by replacing the
# line FROM of src/FILE with TO.
variants=(
  "two-header-reads|bitmap/bitmap.cpp|  const size_t got = ReadFull(fd, both, sizeof both, &failed);|  const size_t got = ReadFull(fd, both, kFileHeaderSize, &failed) + ReadFull(fd, both + kFileHeaderSize, kInfoHeaderSize, &failed);"
  "three-output-stats|io/output_file_posix.cpp|  bool exists = lstat(path, &existing) == 0;|  (void)stat(path, &existing); (void)stat(path, &existing); bool exists = lstat(path, &existing) == 0;"
  "end-of-file-read|call/emboss_file.cpp|    if (done && !(call.sized && call.inputSize <= PixelDataEnd(call.headers)))|    if (done)"
  "reserve-small-files|io/output_file_posix.cpp|  if (size < kSmallestReservation) return;|  (void)kSmallestReservation;"
  "128k-chunk|call/row_window.h|constexpr size_t kCallerChunkBytes = 1024 * 1024;|constexpr size_t kCallerChunkBytes = 128 * 1024;"
  "two-blocks|call/row_window.cpp|  const bool shared = chunkCount == 1;|  const bool shared = false;"
)

build() {  # SOURCE BUILD: the library and its sweep job
  "$root/scripts/quietly" cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTROVIN_BUILD_TESTS=OFF -DKESTROVIN_BUILD_BENCH=ON
  "$root/scripts/quietly" cmake --build "$2" --target kestrovin_sweep_job
}

also=()
for variant in "${variants[@]}"; do
  IFS='|' read -r name file from to <<<"$variant"
  rm -rf "$out/src-$name"
  mkdir -p "$out/src-$name"
  git -C "$root" ls-files -z -co --exclude-standard | (cd "$root" && xargs -0 cp --parents -t "$out/src-$name")
  grep -qxF -- "$from" "$out/src-$name/src/$file" || { echo "$name: the line to undo is gone" >&2; exit 1; }
  FROM=$from TO=$to perl -pi -e 'chomp; $_ = $ENV{TO} if $_ eq $ENV{FROM}; $_ .= "\n"' \
    "$out/src-$name/src/$file"
  grep -qxF -- "$to" "$out/src-$name/src/$file" || { echo "$name: not undone" >&2; exit 1; }
  build "$out/src-$name" "$out/$name"
  also+=(--also "$name=$out/$name")
done
if [[ -n $before ]]; then
  build "$before" "$out/before"
  also+=(--also "before=$out/before")
fi
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVIN_BUILD_TESTS=OFF -DKESTROVIN_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" >/dev/null
exec /usr/bin/python3 "$root/bench/bench.py" --build "$root/build/bench" --sweep-only \
  --rounds "$rounds" --sizes "$sizes" "${also[@]}"
