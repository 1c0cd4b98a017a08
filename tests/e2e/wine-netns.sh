#!/usr/bin/env bash
# Runs a command with a Wine of its own inside the current network namespace (netns-run.sh):
# Wine's server makes the sockets of its programs, so a server started outside would put the
# agent's sockets outside the namespace. The prefix is a copy of WINEPREFIX (system files
# linked, registry and user folders copied, a folder of its own so that such tests run at once),
# removed afterwards; its desktop is on an X display of its own, since two Wine desktops on one
# display get in each other's way.
#   netns-run.sh tests/e2e/wine-netns.sh <command> [args...]
set -u
: "${WINEPREFIX:?WINEPREFIX must be set}"
here=$(cd "$(dirname "$0")" && pwd)
shared=$WINEPREFIX
own=$(mktemp -d "$shared-netns.XXXXXX")
cp -a "$shared/dosdevices" "$own/"
cp -al "$shared/drive_c" "$own/"
rm -rf "$own/drive_c/users" && cp -a "$shared/drive_c/users" "$own/drive_c/"
cp -a "$shared"/*.reg "$own/" 2>/dev/null
# Without a saved registry (a server that has not written it yet), Wine sets the copy up anew.
[ -f "$shared/system.reg" ] && cp -a "$shared/.update-timestamp" "$own/" 2>/dev/null
export WINEPREFIX=$own
disp=$(mktemp)
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$disp" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$disp" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$disp")
rm -f "$disp"
trap 'wineserver -k 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$own"' EXIT
"$here/../../scripts/wine-up.sh" || exit 1
"$@"
rc=$?
exit $rc
