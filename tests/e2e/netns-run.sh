#!/bin/sh
# Runs a command in a private network namespace that has only a loopback interface, so that
# WebRTC peers, browsers and servers of a test can reach each other and nothing else.
#   tests/e2e/netns-run.sh <command> [args...]
# As a normal user the namespace comes with a user namespace (root inside, mapped to the user).
set -eu
[ $# -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
if [ "$(id -u)" = 0 ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
exec unshare --map-root-user --net sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
