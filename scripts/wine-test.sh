#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest. The program's output goes to a file first
# and is printed when the program has ended: a Wine process it leaves behind (a helper program,
# a service Wine started for it) then holds that file, not CTest's pipe, which CTest would
# otherwise wait on after the test has passed until the time-out.
#
# Wine's own loader is seldom killed by a Unix signal while the process tears down, after every
# test has passed (a Windows fault in the program ends it with a Windows status instead). Only
# then the program runs once more, and says so.
#   scripts/wine-test.sh <wine> <program.exe> [args...]
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$@" >"$out" 2>&1
  rc=$?
  cat "$out"
  if [ "$attempt" = 1 ] && [ "$rc" -gt 128 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
    echo "wine-test: Wine died by signal $((rc - 128)) after the tests passed; running the program once more"
    continue
  fi
  exit $rc
done
