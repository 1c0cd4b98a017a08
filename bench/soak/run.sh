#!/bin/sh
# Session churn of the LAN mode (churn.js): memory, descriptors and threads after each of many
# viewer connections, drawn as a PNG; exits non-zero when they grow.
#   bench/soak/run.sh [--cycles 200] [--seconds 3] [--out DIR]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_SOAK_BUILD:-$root/build/linux}
agent=${KV_AGENT:-}
if [ -z "$agent" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset linux -B "$build" >/dev/null
  cmake --build "$build" -j2 --target kestrelvane-agent
  agent=$build/src/app/kestrelvane-agent
fi
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || npm ci --prefix "$root/tests/e2e" >/dev/null
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/soak/churn.js" --agent "$agent" --out "$build/soak" "$@"
