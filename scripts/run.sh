#!/usr/bin/env bash
# Installs everything, builds, and starts the agent in LAN test mode: on the current X display,
# or, when there is none, on a virtual display of its own with something to look at.
#   scripts/run.sh [agent options...]      (default: -lan -addr :8080)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
cmake --preset linux -DKV_COMPONENTS= >/dev/null
cmake --build build/linux -j "$(nproc)" --target kestrelvane-agent

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-lan -addr :8080)

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  dpyfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dpyfile" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $(jobs -p) 2>/dev/null' EXIT
  for _ in $(seq 100); do [ -s "$dpyfile" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$dpyfile")
  rm -f "$dpyfile"
  echo "no X display: started a virtual one on $DISPLAY"
  # Something to look at and to type into.
  xsetroot -solid '#204060'
  xterm -geometry 120x40+80+80 -fa Monospace -fs 12 -e bash -c 'echo "Kestrelvane: a virtual desktop for the LAN test mode"; exec bash' &
  build/linux/src/app/kestrelvane-agent "${args[@]}"
  exit $?
fi
exec build/linux/src/app/kestrelvane-agent "${args[@]}"
