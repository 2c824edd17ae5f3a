#!/usr/bin/env bash
# Batch mode: FILES inputs of SIZE x SIZE embossed by `kestrovin -o DIR`
# with -j at the CPU count against -j 1, in interleaved rounds (the order
# alternates), each into a fresh, synced output directory. Prints medians
# and the median of the per-round speed-ups, after checking that both runs
# give the same files as the two-file call.
#   bench/batch.sh [--files N] [--size PIXELS] [--rounds N]
# Needs about 2 x FILES x SIZE^2 x 3 bytes under build/batch/work (1.6 GB
# with the defaults).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=1000 size=512 rounds=7
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bench/batch.sh [--files N] [--size PIXELS] [--rounds N]" >&2; exit 2 ;;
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
bytes=$(du -cb "${inputs[@]}" | tail -n 1 | cut -f 1)

# Checked first: each mode's files equal the two-file call's, file by file.
"$program" "${inputs[0]}" "$work/single.bmp" >/dev/null
for jobs in "$cpus" 1; do
  rm -rf "$work/out"; mkdir "$work/out"
  "$program" -j "$jobs" -o "$work/out" "${inputs[@]}" 2>/dev/null
  cmp "$work/out/image0000.bmp" "$work/single.bmp"
  [[ -d $work/check ]] || { mv "$work/out" "$work/check"; continue; }
  diff -r "$work/out" "$work/check" >/dev/null
done
rm -rf "$work/check" "$work/single.bmp"

run() {  # run JOBS: prints the wall time in seconds
  rm -rf "$work/out"; mkdir "$work/out"; sync
  local start end
  start=$(date +%s%N)
  "$program" -j "$1" -o "$work/out" "${inputs[@]}" 2>/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", (b - a) / 1e9}'
}
parallel=() serial=() ratios=()
for ((round = 0; round < rounds; ++round)); do
  if ((round % 2 == 0)); then
    p=$(run "$cpus"); s=$(run 1)
  else
    s=$(run 1); p=$(run "$cpus")
  fi
  parallel+=("$p") serial+=("$s") ratios+=("$(awk -v s="$s" -v p="$p" 'BEGIN {printf "%.4f", s / p}')")
done
rm -rf "$work"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
mp=$(median "${parallel[@]}") ms=$(median "${serial[@]}") mr=$(median "${ratios[@]}")
mib=$(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1048576}')
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), nproc $cpus, $(uname -sr)," \
  "load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end (a shared machine is noisy)"
echo "Batch: $files files of $size x $size ($mib MiB), median of $rounds interleaved rounds"
echo
echo "| jobs | wall s | files/s | MiB/s | speed-up |"
echo "|---:|---:|---:|---:|---:|"
awk -v f="$files" -v m="$mib" -v t="$ms" 'BEGIN {printf "| 1 | %.2f | %.0f | %.0f | 1.00 |\n", t, f/t, m/t}'
awk -v f="$files" -v m="$mib" -v t="$mp" -v j="$cpus" -v r="$mr" \
  'BEGIN {printf "| %d | %.2f | %.0f | %.0f | %.2f |\n", j, t, f/t, m/t, r}'
echo
echo "(speed-up: the median of the per-round ratios; every run in a fresh output directory after sync)"
