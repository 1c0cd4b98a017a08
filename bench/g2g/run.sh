#!/bin/sh
# Glass-to-glass latency of the LAN mode at 1280x720 and 1920x1080 (see README.md).
#   bench/g2g/run.sh [--sizes 1280x720,1920x1080] [--frames 400] [--fps 30] [--json FILE]
#                    [--png FILE] [--systems agent,vnc] [--vnc-seconds 40] [--vnc-flags '...']
# The same run measures x11vnc + noVNC on the same workload (--systems agent leaves it out); the
# latency histograms of both go to build/bench-g2g/g2g/latency.png unless --png says otherwise.
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/bench-g2g.
# KV_G2G_NICE=-10 runs the whole measurement (Xvfb, drawer, agent, browser) at that niceness, to see
# the figures of an otherwise idle machine on a loaded one (negative values need root).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_G2G_BUILD:-$root/build/bench-g2g}
. "$root/bench/lib/agent.sh"
mkdir -p "$build/g2g"
gcc -O2 -Wall -Wextra -Werror -o "$build/g2g/g2g-drawer" "$root/bench/g2g/drawer.c" -lX11 -lm
nice=
[ -z "${KV_G2G_NICE:-}" ] || nice="nice -n $KV_G2G_NICE"
exec $nice "$root/tests/e2e/netns-run.sh" node "$root/bench/g2g/g2g.js" --agent "$agent" --drawer "$build/g2g/g2g-drawer" \
  --png "$build/g2g/latency.png" "$@"
