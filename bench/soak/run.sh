#!/bin/sh
# Session churn of the LAN mode (churn.js): memory, descriptors and threads after each of many
# viewer connections, drawn as a PNG; exits non-zero when they grow.
#   bench/soak/run.sh [--cycles 200] [--seconds 3] [--out DIR]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_SOAK_BUILD:-$root/build/linux}
. "$root/bench/lib/agent.sh"
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/soak/churn.js" --agent "$agent" --out "$build/soak" "$@"
