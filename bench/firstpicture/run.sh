#!/bin/sh
# Connect → first picture of the LAN mode, with the timeline of each connection (see README.md).
#   bench/firstpicture/run.sh [--runs 7] [--size 1920x1080] [--json FILE]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/linux.
# KV_FP_NICE=-10 runs the measurement (Xvfb, drawer, agent, browser) at that niceness, to see the
# figures of an otherwise idle machine on a loaded one (negative values need root).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_FP_BUILD:-$root/build/linux}
. "$root/bench/lib/agent.sh"
mkdir -p "$build/firstpicture"
gcc -O2 -Wall -Wextra -Werror -o "$build/firstpicture/g2g-drawer" "$root/bench/g2g/drawer.c" -lX11 -lm
nice=
[ -z "${KV_FP_NICE:-}" ] || nice="nice -n $KV_FP_NICE"
exec $nice "$root/tests/e2e/netns-run.sh" node "$root/bench/firstpicture/firstpicture.js" --agent "$agent" \
  --drawer "$build/firstpicture/g2g-drawer" "$@"
