#!/usr/bin/env bash
# One harness: replays its corpus (every input once), then fuzzes for the given seconds from the
# corpus into a working folder. Exits non-zero on a crash, a leak or a sanitizer report.
#   fuzz/run.sh <harness> <corpus> <work folder> <seconds> [libFuzzer options...]
set -euo pipefail
harness=$1 corpus=$2 work=$3 seconds=$4
shift 4
# KV_FUZZ_FRESH=1 (the short runs of the tests): start from the corpus alone, every time.
[ "${KV_FUZZ_FRESH:-0}" = 1 ] && rm -rf "$work/found"
mkdir -p "$work/found" "$work/artifacts"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v llvm-symbolizer)")
  export ASAN_SYMBOLIZER_PATH
fi
# Replay: -runs=0 executes each input of the folders once.
"$harness" -runs=0 -artifact_prefix="$work/artifacts/" "$corpus" 2>"$work/replay.log" || { tail -n 60 "$work/replay.log"; exit 1; }
[ "$seconds" -gt 0 ] || exit 0
"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/found" "$corpus" 2>"$work/fuzz.log" ||
  { tail -n 60 "$work/fuzz.log"; exit 1; }
grep -E "^stat::number_of_executed_units" "$work/fuzz.log" || true
