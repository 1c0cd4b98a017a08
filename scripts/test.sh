#!/usr/bin/env bash
# Runs every test: the Linux build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows cross build with its tests under Wine (after
# building the Windows dependency chain with scripts/winchain.sh when it is missing), and the
# fuzzing harnesses, each replaying its corpus and fuzzing a few seconds (scripts/fuzz.sh runs
# them for longer).
# Ends with one "N passed, N failed" line and exits non-zero on any failure.
#   scripts/test.sh [linux|linux-asan|windows|fuzz ...]   (default: all four)
# KV_BUILD_ROOT (default build/) holds the build folders; KV_COMPONENTS limits the build to
# some components (e.g. "base;convert") while working on them.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan windows fuzz)
jobs=$(nproc)
# The compiler cache is kept outside the clone; paths below the clone count as the same
# wherever it lies, so a fresh clone (as CI makes) reuses earlier builds.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
passed=0
failed=0
status=0
buildroot=$(realpath -m "${KV_BUILD_ROOT:-$root/build}")
logdir=$buildroot/logs
mkdir -p "$logdir"

wine_up() {
  export WINEPREFIX=$buildroot/wineprefix WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # An own X display for the GUI tests under Wine.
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

for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = windows ]; then
    # The agent's libraries for Windows, built once per recipe outside the clone (about
    # 7 to 8 minutes on 2 idle cores, see the README) and found there by the toolchain file; an existing chain is
    # reused. Without them the Windows build still holds every component and test that needs
    # only Win32, but the executable and its Wine test are missing: counted as a failure.
    if ! nice -n 10 bash scripts/winchain.sh >/dev/null; then
      echo "windows: the dependency chain did not build (see $(bash scripts/winchain.sh --prefix).log)"
      status=1; failed=$((failed + 1))
    fi
    wine_up
  fi
  dir=$buildroot/$preset
  # Libraries that keep allocations until the process ends are not reported as leaks.
  [ "$preset" = linux-asan ] && export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
  if ! cmake --preset "$preset" -B "$dir" -DKV_COMPONENTS="${KV_COMPONENTS:-}" >"$logdir/$preset-configure.log" 2>&1; then
    cat "$logdir/$preset-configure.log"; echo "$preset: configure failed"; status=1; failed=$((failed + 1))
    [ "$preset" = windows ] && wine_down
    continue
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$logdir/$preset-build.log" 2>&1; then
    grep -E "error|FAILED" "$logdir/$preset-build.log" | head -40; echo "$preset: build failed"
    status=1; failed=$((failed + 1))
    [ "$preset" = windows ] && wine_down
    continue
  fi
  grep -E "^-- kestrelvane-agent.* skipped" "$logdir/$preset-configure.log" || true
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$logdir/$preset-test.log" | grep -vE "^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed"
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$logdir/$preset-test.log" | tail -n1)
  if [ -z "$line" ]; then
    echo "$preset: no test summary"; status=1; failed=$((failed + 1))
  else
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad)); failed=$((failed + bad))
    [ "$bad" -eq 0 ] || status=1
  fi
  [ "$preset" = windows ] && wine_down
done

echo "$passed passed, $failed failed"
exit $status
