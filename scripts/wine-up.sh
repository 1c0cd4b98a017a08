#!/usr/bin/env bash
# Starts Wine's background for the prefix in WINEPREFIX (created when missing) and keeps it
# until `wineserver -k`: a persistent server, the service manager and the desktop.
# Wine starts these from the first program that needs them and they keep that program's
# standard error; started here with no pipe of anyone's, no test's output pipe is held open
# after the test ends.
#   WINEPREFIX=... scripts/wine-up.sh
set -u
: "${WINEPREFIX:?WINEPREFIX must be set}"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
wine explorer /desktop </dev/null >/dev/null 2>&1 &
# The desktop of this prefix (not of another prefix on the same machine).
for _ in $(seq 200); do
  for p in $(pgrep -f 'explorer.exe /desktop'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && exit 0
  done
  sleep 0.1
done
echo "wine-up: the desktop of $WINEPREFIX did not start" >&2
exit 1
