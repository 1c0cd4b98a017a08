#!/usr/bin/env bash
# Runs every test: the Linux build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (the unit tests and the browser tests that reach memory the others
# do not; the rest of the browser tests run once, in the plain build), the Windows cross build
# with its tests under Wine (after building the Windows dependency chain with
# scripts/winchain.sh when it is missing), and the fuzzing harnesses, each replaying its corpus
# and fuzzing a few seconds (scripts/fuzz.sh runs them for longer).
# Ends with a line of every stage's wall time and one "N passed, N failed" line, and exits
# non-zero on any failure.
#   scripts/test.sh [linux|linux-asan|windows|fuzz ...]   (default: all four)
# KV_BUILD_ROOT (default build/) holds the build folders; KV_COMPONENTS limits the build to
# some components (e.g. "base;convert") while working on them; KV_TEST_SLOTS sets how many
# tests run at once (default: twice the cores, since most browser and Wine tests wait).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run_start=$SECONDS

# Stage times, printed on one line at the end.
stages=()
fmt_time() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# timed <name> <command...>: runs the command, notes its wall time, returns its status.
timed() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  stages+=("$name $(fmt_time $((SECONDS - t0)))")
  return $rc
}

timed install bash scripts/install.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan windows fuzz)
jobs=$(nproc)
slots=${KV_TEST_SLOTS:-$((2 * jobs))}
# The compiler cache is kept outside the clone; paths below the clone count as the same
# wherever it lies, so a fresh clone (as CI makes) reuses earlier builds.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
passed=0
failed=0
status=0
buildroot=$(realpath -m "${KV_BUILD_ROOT:-$root/build}")
logdir=$buildroot/logs
mkdir -p "$logdir"

# The Windows dependency chain, when it is missing, builds in the background from the start
# (at a lower priority), mostly while the Linux tests wait on browsers; the Windows stage
# waits for it.
chain_pid=
chain_prefix=$(bash scripts/winchain.sh --prefix)
chain_start=$SECONDS
if [[ " ${presets[*]} " == *" windows "* ]] && [ ! -f "$chain_prefix/.complete" ]; then
  echo "=== the Windows dependency chain builds in the background (log: $chain_prefix.log)"
  nice -n 10 bash scripts/winchain.sh >/dev/null 2>"$logdir/winchain.err" &
  chain_pid=$!
fi

wine_up() {
  export WINEPREFIX=$buildroot/wineprefix WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # An own X display for the GUI tests under Wine.
  rm -f "$logdir/wine-xvfb.display"
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$logdir/wine-xvfb.display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$logdir/wine-xvfb.display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$logdir/wine-xvfb.display")
  bash scripts/wine-up.sh
}

wine_down() {
  wineserver -k 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}

# The chain's stage: its total and, when it was built in this run, each step.
chain_stage() {
  local rc=0 waited_from=$SECONDS
  if [ -n "$chain_pid" ]; then
    wait "$chain_pid" || rc=$?
    cat "$logdir/winchain.err" >&2
    # Its own wall time (it may have ended long before), then its steps (in two lanes at once).
    local built steps=
    built=$(sed -nE 's/^built in ([0-9]+) s.*/\1/p' "$chain_prefix/.complete" 2>/dev/null)
    [ -f "$chain_prefix/.steps" ] && steps=$(awk '{ printf "%s%s %dm%02ds", (NR > 1 ? ", " : ""), $1, $2 / 60, $2 % 60 }' "$chain_prefix/.steps")
    stages+=("chain $(fmt_time "${built:-$((SECONDS - chain_start))}") in the background (windows waited $(fmt_time $((SECONDS - waited_from)))${steps:+; steps in two lanes: $steps})")
    chain_pid=
  elif [ ! -f "$chain_prefix/.complete" ]; then
    timed chain nice -n 10 bash scripts/winchain.sh >/dev/null || rc=$?
  fi
  return $rc
}

# run_tests <preset> <dir> [ctest options...]: runs the tests, adds them to the counts.
run_tests() {
  local preset=$1 dir=$2
  shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$slots" --timeout 600 "$@" 2>&1 | tee "$logdir/$preset-test.log" |
    grep -vE "^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed"
  local line
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$logdir/$preset-test.log" | tail -n1)
  if [ -z "$line" ]; then
    echo "$preset: no test summary"; status=1; failed=$((failed + 1))
  else
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad)); failed=$((failed + bad))
    [ "$bad" -eq 0 ] || status=1
  fi
}

for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = windows ]; then
    # The agent's libraries for Windows, built once per recipe outside the clone (see the
    # README for what each step costs) and found there by the toolchain file; an existing chain
    # is reused. Without them the Windows build still holds every component and test that needs
    # only Win32, but the executable and its Wine test are missing: counted as a failure.
    if ! chain_stage; then
      echo "windows: the dependency chain did not build (see $chain_prefix.log)"
      status=1; failed=$((failed + 1))
    fi
    timed "windows wine-up" wine_up
  fi
  dir=$buildroot/$preset
  # Libraries that keep allocations until the process ends are not reported as leaks.
  [ "$preset" = linux-asan ] && export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
  if ! timed "$preset configure" cmake --preset "$preset" -B "$dir" -DKV_COMPONENTS="${KV_COMPONENTS:-}" >"$logdir/$preset-configure.log" 2>&1; then
    cat "$logdir/$preset-configure.log"; echo "$preset: configure failed"; status=1; failed=$((failed + 1))
    [ "$preset" = windows ] && wine_down
    continue
  fi
  if ! timed "$preset build" cmake --build "$dir" -j "$jobs" >"$logdir/$preset-build.log" 2>&1; then
    grep -E "error|FAILED" "$logdir/$preset-build.log" | head -40; echo "$preset: build failed"
    status=1; failed=$((failed + 1))
    [ "$preset" = windows ] && wine_down
    continue
  fi
  grep -E "^-- kestrelvane-agent.* skipped" "$logdir/$preset-configure.log" || true
  # Under the sanitizers: every test but those labelled to run once, in the plain build.
  filter=()
  [ "$preset" = linux-asan ] && filter=(-LE plain_only)
  timed "$preset test" run_tests "$preset" "$dir" "${filter[@]}"
  [ "$preset" = windows ] && wine_down
done
line="time: total $(fmt_time $((SECONDS - run_start)))"
for s in "${stages[@]}"; do line+=" | $s"; done
echo "$line"
echo "$passed passed, $failed failed"
exit $status
