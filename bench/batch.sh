#!/usr/bin/env bash
# Batch mode against copying the same files: for each SIZE, FILES inputs of
# SIZE x SIZE embossed by `kestrovin -j 1 -o DIR` against one `cp -r` of the
# folder, and by `kestrovin -j CPUS -o DIR` against CPUS `cp` processes in
# parallel, each with its share of the files. Rounds are interleaved (the
# order of the four runs rotates), every run writes new files into a fresh
# directory after `sync`, and the inputs stay in the page cache. Prints the
# medians and the median of the per-round ratios, after checking that both
# -j settings give the two-file call's bytes for every file.
#   bench/batch.sh [--files N] [--sizes "256 512 1024"] [--rounds N]
# Needs about 2 x FILES x SIZE^2 x 3 bytes under build/batch/work for the
# largest size (3.8 GB at 600 files of 1024 x 1024).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=600 sizes="256 512 1024" rounds=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bench/batch.sh [--files N] [--sizes \"256 512 1024\"] [--rounds N]" >&2; exit 2 ;;
  esac
done
"$root/scripts/install-deps" cmake ninja-build g++ python3
build=$root/build/batch
"$root/scripts/quietly" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVIN_BUILD_TESTS=OFF
"$root/scripts/quietly" cmake --build "$build"
program=$build/kestrovin
cpus=$(nproc)
work=$build/work
trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
# timed COMMAND...: the wall time of COMMAND in seconds, into a fresh
# $work/out after sync (cp -r makes the directory itself).
timed() {
  rm -rf "$work/out"; sync
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", (b - a) / 1e9}'
}
emboss() { mkdir "$work/out"; "$program" -j "$1" -o "$work/out" "${inputs[@]}" 2>/dev/null; }
copy_tree() { cp -r "$work/in" "$work/out"; }
copy_parallel() {  # CPUS cp processes, the files dealt out in turn
  mkdir "$work/out"
  local i
  for ((i = 0; i < cpus && i * share < files; ++i)); do
    cp "${inputs[@]:i*share:share}" "$work/out" &
  done
  wait
}

rows=()
for size in $sizes; do
  rm -rf "$work"
  mkdir -p "$work/in"
  # Inputs: 24-bit bottom-up files of random pixels, each its own.
  /usr/bin/python3 - "$work/in" "$files" "$size" <<'PY'
import os, struct, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stride = (size * 3 + 3) // 4 * 4
header = (b"BM" + struct.pack("<IHHI", 54 + stride * size, 0, 0, 54)
          + struct.pack("<IiiHHIIiiII", 40, size, size, 1, 24, 0, stride * size, 2835, 2835, 0, 0))
for i in range(count):
    with open(os.path.join(folder, f"image{i:04d}.bmp"), "wb") as f:
        f.write(header + os.urandom(stride * size))
PY
  inputs=("$work"/in/*.bmp)
  share=$(((files + cpus - 1) / cpus))
  bytes=$(du -cb "${inputs[@]}" | tail -n 1 | cut -f 1)

  # Checked first: both settings give, file by file, what the two-file call
  # gives for the first file, and the same files as each other.
  "$program" "${inputs[0]}" "$work/single.bmp" >/dev/null
  rm -rf "$work/out"; emboss "$cpus"; mv "$work/out" "$work/check"
  rm -rf "$work/out"; emboss 1
  cmp "$work/out/image0000.bmp" "$work/single.bmp"
  diff -r "$work/out" "$work/check" >/dev/null
  [[ $(ls "$work/out" | wc -l) -eq $files ]]
  rm -rf "$work/check" "$work/out" "$work/single.bmp"

  serial=() tree=() parallel=() copies=() r1=() rn=()
  runs=("emboss 1" copy_tree "emboss $cpus" copy_parallel)
  for ((round = 0; round < rounds; ++round)); do
    declare -A took=()
    for ((k = 0; k < 4; ++k)); do
      run=${runs[(k + round) % 4]}
      took[$run]=$(timed $run)
    done
    serial+=("${took[emboss 1]}") tree+=("${took[copy_tree]}")
    parallel+=("${took[emboss $cpus]}") copies+=("${took[copy_parallel]}")
    r1+=("$(ratio "${took[emboss 1]}" "${took[copy_tree]}")")
    rn+=("$(ratio "${took[emboss $cpus]}" "${took[copy_parallel]}")")
    unset took
  done
  mib=$(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1048576}')
  rows+=("$(printf '| %d² | %d | %s | %.3f | %.3f | **%.2f×** | %.3f | %.3f | **%.2f×** |' \
    "$size" "$files" "$mib" "$(median "${tree[@]}")" "$(median "${serial[@]}")" "$(median "${r1[@]}")" \
    "$(median "${copies[@]}")" "$(median "${parallel[@]}")" "$(median "${rn[@]}")")")
done

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), nproc $cpus, $(uname -sr)," \
  "load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end (a shared machine is noisy)"
echo "Batch: $files files per size, median of $rounds interleaved rounds, wall seconds"
echo
echo "| size | files | MiB | \`cp -r\` | \`-j 1\` | -j 1 / \`cp -r\` | $cpus \`cp\` | \`-j $cpus\` | -j $cpus / $cpus \`cp\` |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
echo "(a ratio is the median of the per-round ratios; every run into a fresh directory after sync)"
