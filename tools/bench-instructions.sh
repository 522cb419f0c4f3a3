#!/usr/bin/env bash
# Instructions per request of each side of bench_http's (a) and (c), counted
# by callgrind (robust to a busy machine, unlike times).
#   tools/bench-instructions.sh [BUILD_DIR [N]]     defaults: build, 200
# Needs valgrind. Prints one line per side: its name and instructions per
# request. callgrind counts every iteration of a rep-string instruction
# (large memset/memcpy), so copies of big records weigh more than in time.
set -euo pipefail
build=${1:-build}
n=${2:-200}
bench=$(realpath "$build/bench/bench_http")
out=$(mktemp -d /tmp/yom_callgrind.XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$out" && valgrind --tool=callgrind --collect-atstart=no "$bench" --callgrind --requests "$n" >/dev/null 2>&1)
for f in "$out"/callgrind.out.*.[0-9]*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  total=$(sed -n 's/^totals: //p' "$f")
  printf '%-16s %8d instructions/request\n' "$name" $((total / n))
done
