#!/usr/bin/env bash
# run_fuzz.sh TARGET SEED_DIR SECONDS [extra libFuzzer flags]
# Runs one fuzz target for SECONDS on a scratch copy of its seeds (the tree
# is never written) and fails on any crash, leak, sanitizer report or
# time-out. A crash input is printed in base64 so it can become a test.
set -euo pipefail
target=$(readlink -f "$1") seeds=$(readlink -f "$2") seconds=$3
shift 3
work=$(mktemp -d /tmp/yom-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
export TMPDIR=$work  # the targets' scratch files stay in here
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:allocator_may_return_null=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" >"$work/log" 2>&1 || status=$?
tail -n 40 "$work/log"
for f in "$work"/artifacts/*; do
  [[ -e "$f" ]] || continue
  echo "artifact $(basename "$f") (base64):"
  base64 -w0 "$f"
  echo
  status=1
done
exit "$status"
