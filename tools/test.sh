#!/usr/bin/env bash
# Installs the build dependencies and the test peers, then builds and runs:
#   1. the whole suite in a plain build (the installed-tree test included),
#   2. the whole suite under ASan+UBSan (the stress test included),
#   3. the concurrency suites under ThreadSanitizer (any report fails),
#   4. every fuzz target for YOM_FUZZ_SECONDS (30) under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --test

# The tests share one PKI per user and day under /tmp (made once, read by
# every test process); it goes when the run ends.
trap 'rm -rf /tmp/yom-pki-*' EXIT

jobs=$(nproc)
((jobs > 8)) && jobs=8

# Test binaries of the concurrency suites: the engine, asynchronous
# execution, the command service, the stress tests and the WebSocket tests
# (test_ws_*). CTest names are BINARY.Suite.Case.
tsan_suites='^(test_engine|test_exec|test_json_channels|test_json_service[A-Za-z0-9_]*|test_stress[A-Za-z0-9_]*|test_ws_[A-Za-z0-9_]*)\.'

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DYOM_SANITIZE=ON

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYOM_TSAN=ON
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/ws_ground/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -R "$tsan_suites"

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYOM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
