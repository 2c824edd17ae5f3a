#!/usr/bin/env bash
# CI: the benchmarks must build (warnings as errors). They are not run here:
# their figures are compared by people, not passed or failed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps cmake ninja-build g++ libbenchmark-dev libopencv-dev python3
scripts/quietly cmake -S . -B build/ci-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVIN_BUILD_TESTS=OFF -DKESTROVIN_BUILD_BENCH=ON -DKESTROVIN_WERROR=ON
scripts/quietly cmake --build build/ci-bench
for script in bench/bench.py bench/python_batch.py bench/dask_bench.py bench/python_memory.py \
    bench/dask_array_bench.py; do
  /usr/bin/python3 -c "import ast, sys; ast.parse(open(sys.argv[1]).read())" "$script"
done
