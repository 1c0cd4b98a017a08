#!/bin/sh
# Audio/video sync of the LAN mode: a flash and a click made together at the computer, seen and
# heard in the viewer page (see README.md).
#   bench/avsync/run.sh [--events 25] [--interval 1200] [--size 1280x720] [--fps 30]
#                       [--latency-msec 20] [--json FILE] [--no-playout-delay] [--muted]
# KV_AGENT=<path> uses an agent that is already built; otherwise it is built in build/bench-avsync.
# KV_AVSYNC_NICE=-10 runs the whole measurement at that niceness, to see the figures of an
# otherwise idle machine on a loaded one (negative values need root).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_AVSYNC_BUILD:-$root/build/bench-avsync}
. "$root/bench/lib/agent.sh"
mkdir -p "$build/avsync"
gcc -O2 -Wall -Wextra -Werror -o "$build/avsync/avsync-flasher" "$root/bench/avsync/flasher.c" -lX11 -lm
nice=
[ -z "${KV_AVSYNC_NICE:-}" ] || nice="nice -n $KV_AVSYNC_NICE"
exec $nice "$root/tests/e2e/netns-run.sh" node "$root/bench/avsync/avsync.js" --agent "$agent" \
  --flasher "$build/avsync/avsync-flasher" --json "$build/avsync/avsync.json" "$@"
