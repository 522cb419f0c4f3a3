#!/usr/bin/env bash
# Installs the build dependencies and the test peers, then builds and runs
# the whole test suite twice: a plain build and an ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --test

# The tests share one PKI per user and day under /tmp (made once, read by
# every test process); it goes when the run ends.
trap 'rm -rf /tmp/yom-pki-*' EXIT

jobs=$(nproc)
((jobs > 8)) && jobs=8

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DYOM_SANITIZE=ON
