#!/usr/bin/env bash
# CI: robustness. The whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (g++, then clang), the calls with writer threads
# under ThreadSanitizer, the test programs under valgrind memcheck, then a
# bounded libFuzzer run. Any leak, data race, undefined behaviour, memory
# error or fuzzer finding fails the step.
# Builds run through scripts/quietly: silent, or the failure and its command.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps cmake ninja-build g++ clang libclang-rt-14-dev valgrind libgtest-dev \
  python3 python3-pil python3-numpy python3-dask python3-distributed python3-venv python3-setuptools \
  python3-wheel
jobs=$(nproc)
# The test presets set the same; options given later win.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The tests that load the library into Python preload the sanitizer's
# runtime themselves, without Python's own leaks (tests/CMakeLists.txt).
for preset in asan-ubsan asan-ubsan-clang; do
  echo "== $preset: build and test"
  scripts/quietly cmake --preset "$preset"
  scripts/quietly cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== tsan: concurrent calls and every call with a writer thread"
scripts/quietly cmake --preset tsan
scripts/quietly cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -R '^(Concurrency|WholeCall|Paths/FastPath.WholeCall|SyscallFaults)'

echo "== valgrind memcheck: the test programs"
scripts/quietly cmake -S . -B build/valgrind -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/quietly cmake --build build/valgrind -j "$jobs"
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
          --errors-for-leak-kinds=definite,indirect)
for program in tests/kestrovin_tests tests/kestrovin_shared_library_test tests/kestrovin_robustness_tests; do
  "${memcheck[@]}" "build/valgrind/$program" --gtest_brief=1
done
"${memcheck[@]}" build/valgrind/fuzz/kestrovin_fuzz_replay fuzz/regressions fuzz/corpus

echo "== libFuzzer: 60 s from the seed corpus"
run=build/asan-ubsan-clang/fuzz-run
rm -rf "$run" && mkdir -p "$run/corpus" "$run/findings"
build/asan-ubsan-clang/fuzz/kestrovin_fuzz "$run/corpus" fuzz/corpus \
  -dict=fuzz/bmp.dict -max_total_time=60 -max_len=4096 -timeout=10 \
  -rss_limit_mb=1024 -malloc_limit_mb=256 -artifact_prefix="$run/findings/" \
  -print_final_stats=1 2>&1 | tail -n 25
echo "robustness: all passed"
