#!/bin/sh
# File-transfer throughput of the LAN mode against a browser-to-browser data channel (files.js).
#   bench/files/run.sh [--mib 1024] [--rounds 1] [--json FILE]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_FILES_BUILD:-$root/build/linux}
. "$root/bench/lib/agent.sh"
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/files/files.js" --agent "$agent" "$@"
