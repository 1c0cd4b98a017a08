#!/bin/sh
# File-transfer throughput of the LAN mode against a browser-to-browser data channel (files.js).
#   bench/files/run.sh [--mib 1024] [--rounds 1] [--json FILE]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_FILES_BUILD:-$root/build/linux}
agent=${KV_AGENT:-}
if [ -z "$agent" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset linux -B "$build" >/dev/null
  cmake --build "$build" -j2 --target kestrelvane-agent
  agent=$build/src/app/kestrelvane-agent
fi
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || npm ci --prefix "$root/tests/e2e" >/dev/null
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/files/files.js" --agent "$agent" "$@"
