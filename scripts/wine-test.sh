#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest. The program's output goes to a file first
# and is printed when the program has ended: a Wine process it leaves behind (a helper program,
# a service Wine started for it) then holds that file, not CTest's pipe, which CTest would
# otherwise wait on after the test has passed until the time-out.
#   scripts/wine-test.sh <wine> <program.exe> [args...]
set -u
out=$(mktemp)
"$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
