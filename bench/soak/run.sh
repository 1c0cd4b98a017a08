#!/bin/sh
# Session churn (churn.js): memory, descriptors and threads after each of many viewer
# connections, to the LAN mode or through a local cloud service, drawn as a PNG; exits non-zero
# when they grow.
#   bench/soak/run.sh [--mode lan|cloud] [--cycles 300] [--seconds 3] [--out DIR]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
# The curves and figures go to build/linux/soak/churn-MODE.{png,csv,json}.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_SOAK_BUILD:-$root/build/linux}
. "$root/bench/lib/agent.sh"
[ -d "$root/cloud/node_modules/ws" ] || npm ci --prefix "$root/cloud" >/dev/null
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/soak/churn.js" --agent "$agent" --out "$build/soak" "$@"
