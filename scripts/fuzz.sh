#!/usr/bin/env bash
# Runs every fuzzing harness (or the ones named) for a given time each, from its seed corpus in
# fuzz/corpus/<harness>, at the lowest priority. What a run finds stays in build/fuzz/work/
# <harness>/found; crashes are saved to build/fuzz/work/<harness>/artifacts and end the harness's
# run. Ends with one line per harness: minutes run, inputs executed, crash or not.
#   scripts/fuzz.sh [-t seconds per harness (default 600)] [-j harnesses at once (default 1)]
#                   [harness ...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=600
parallel=1
while getopts "t:j:" o; do
  case $o in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
dir=$root/build/fuzz
cmake --preset fuzz -B "$dir" >/dev/null || exit 1
nice -n 10 cmake --build "$dir" -j 2 >/dev/null || { echo "fuzz: build failed"; exit 1; }

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for c in fuzz/corpus/*/; do harnesses+=("$(basename "$c")"); done
fi

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local h=$1 work=$dir/work/$1 start end rc
  start=$(date +%s)
  nice -n 19 fuzz/run.sh "$dir/fuzz/fuzz_$h" "$root/fuzz/corpus/$h" "$work" "$seconds" >"$work.out" 2>&1
  rc=$?
  end=$(date +%s)
  local execs
  execs=$(grep -E "^stat::number_of_executed_units" "$work/fuzz.log" 2>/dev/null | awk '{print $2}')
  printf '%-10s %6.1f min  %10s inputs  %s\n' "$h" "$(awk -v s=$((end - start)) 'BEGIN { print s / 60 }')" "${execs:-?}" \
    "$([ $rc -eq 0 ] && echo "no crash" || echo "CRASH: see $work.out and $work/artifacts")" >>"$dir/work/summary.txt"
}

mkdir -p "$dir/work"
: >"$dir/work/summary.txt"
running=0
for h in "${harnesses[@]}"; do
  [ -x "$dir/fuzz/fuzz_$h" ] || { echo "fuzz: no harness $h"; exit 2; }
  mkdir -p "$dir/work/$h"
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
cat "$dir/work/summary.txt"
! grep -q CRASH "$dir/work/summary.txt"
