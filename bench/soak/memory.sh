#!/bin/sh
# The agent's resident memory idle and with one viewer at 1080p and 4K, with its largest owners
# (memory.js; see README.md, "Memory idle and per viewer").
#   bench/soak/memory.sh [--sizes 1920x1080,3840x2160]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_SOAK_BUILD:-$root/build/linux}
. "$root/bench/lib/agent.sh"
mkdir -p "$build/soak"
gcc -O2 -Wall -Wextra -Werror -o "$build/soak/g2g-drawer" "$root/bench/g2g/drawer.c" -lX11 -lm
exec "$root/tests/e2e/netns-run.sh" node "$root/bench/soak/memory.js" --agent "$agent" --drawer "$build/soak/g2g-drawer" "$@"
