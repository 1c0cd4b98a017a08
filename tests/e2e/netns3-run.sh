#!/bin/sh
# Runs a command in a small private network of three network namespaces, as a viewer, a relay
# server and an agent sit on the internet behind their own routers:
#
#   viewer ns  10.77.1.2 ──veth── 10.77.1.1  relay ns  10.77.2.1 ──veth── 10.77.2.2  agent ns
#                                  10.77.0.1 (the servers' "public" address, on its loopback)
#
# The command runs in the relay ns (where the cloud service and the TURN server listen on
# 10.77.0.1). The viewer and agent namespaces each have a route to 10.77.0.1 only; the relay ns
# does not forward, so the two ends cannot reach each other. None of the namespaces has a link
# to the machine's own network. The command gets
#   KV_NS_VIEWER, KV_NS_AGENT   files for `nsenter --net=FILE` to run a program in that end
#   KV_NS_PUBLIC=10.77.0.1  KV_NS_VIEWER_IP=10.77.1.2  KV_NS_AGENT_IP=10.77.2.2
# Everything runs in its own PID namespace: when the command (or the runner) ends, every process it started
# (in any of the three namespaces) ends with it.
#   tests/e2e/netns3-run.sh <command> [args...]
set -eu
[ $# -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }

if [ "${KV_NETNS3_INSIDE:-}" != 1 ]; then
  export KV_NETNS3_INSIDE=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net --pid --fork --kill-child --mount --mount-proc "$0" "$@"
  fi
  exec unshare --map-root-user --net --pid --fork --kill-child --mount --mount-proc "$0" "$@"
fi
unset KV_NETNS3_INSIDE
# A /tmp of our own: an X server started here writes its PID of this PID namespace into its lock
# file, which an X server outside takes for stale, and would then replace our display's socket.
# What the command needs from the machine's /tmp (a checkout in a temporary folder: the working
# folder and the paths in its arguments) is bound back in, reached through a descriptor opened
# on the machine's /tmp before it was covered.
exec 9</tmp
mount -t tmpfs -o mode=1777 kv-netns3-tmp /tmp
for p in "$PWD" "$@"; do
  case $p in /tmp/?*) name=${p#/tmp/}; name=${name%%/*} ;; *) continue ;; esac
  from=/proc/self/fd/9/$name
  [ -e "$from" ] && [ ! -e "/tmp/$name" ] || continue
  if [ -d "$from" ]; then mkdir "/tmp/$name"; else : >"/tmp/$name"; fi
  mount --no-canonicalize --bind "$from" "/tmp/$name"
done
exec 9<&-

# Two holders keep the end namespaces alive; they die with this PID namespace.
unshare --net sleep 2147483647 &
viewer=$!
unshare --net sleep 2147483647 &
agent=$!
# Wait until both have entered their namespaces.
for _ in $(seq 100); do
  [ "$(readlink /proc/$viewer/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
    [ "$(readlink /proc/$agent/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
in_ns() { ns=$1; shift; nsenter --net=/proc/$ns/ns/net "$@"; }

ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip link add kv-rv type veth peer name kv-v
ip link set kv-v netns "$viewer"
ip link add kv-ra type veth peer name kv-a
ip link set kv-a netns "$agent"
ip addr add 10.77.1.1/24 dev kv-rv
ip addr add 10.77.2.1/24 dev kv-ra
ip link set kv-rv up
ip link set kv-ra up
echo 0 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true

in_ns "$viewer" sh -c 'ip link set lo up && ip addr add 10.77.1.2/24 dev kv-v && ip link set kv-v up &&
  ip route add 10.77.0.1/32 via 10.77.1.1'
in_ns "$agent" sh -c 'ip link set lo up && ip addr add 10.77.2.2/24 dev kv-a && ip link set kv-a up &&
  ip route add 10.77.0.1/32 via 10.77.2.1'

export KV_NS_VIEWER=/proc/$viewer/ns/net KV_NS_AGENT=/proc/$agent/ns/net
export KV_NS_PUBLIC=10.77.0.1 KV_NS_VIEWER_IP=10.77.1.2 KV_NS_AGENT_IP=10.77.2.2
# Not exec: this shell is the PID namespace's first process and must outlive the holders.
status=0
"$@" || status=$?
kill "$viewer" "$agent" 2>/dev/null || true
exit $status
