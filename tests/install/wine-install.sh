#!/bin/sh
# Runs the install/update/uninstall test of the Windows agent under Wine against the project's
# cloud service, which serves the update manifest from a releases folder of its own.
#   wine-install.sh <node> <wine> <install_exe_test.exe> <kestrelvane-agent.exe> <work folder> [strip]
# The agent is copied without its debugging information (strip) when a strip tool is given: the
# test copies, downloads and test-runs it several times.
# WINEPREFIX and the running Wine set-up come from the test script. Whatever happens, the
# service and the installed files are removed again and the cloud service is stopped.
set -u
node=$1 wine=$2 test=$3 agent=$4 work=$5 strip=${6:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/releases" "$work/data"
node_pid=
finish() {
  "$wine" "$test" --cleanup </dev/null >/dev/null 2>&1
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP
if [ -n "$strip" ] && "$strip" -o "$work/kestrelvane-agent.exe" "$agent"; then
  agent=$work/kestrelvane-agent.exe
fi
"$node" "$root/cloud/server.js" --listen 127.0.0.1:0 --data "$work/data" --releases "$work/releases" --quiet \
  >"$work/cloud.log" 2>&1 &
node_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/.*listening on \(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/cloud.log" | head -n1)
  [ -n "$url" ] && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "the cloud service did not start:"; cat "$work/cloud.log"; exit 1
fi
"$wine" "$test" "$agent" "$url" "$work/releases"
