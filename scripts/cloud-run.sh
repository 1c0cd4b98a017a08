#!/usr/bin/env bash
# One machine, the whole cloud path: installs and builds, starts the cloud service on
# 127.0.0.1:8480 (data in ./kestrelvane-data; asks for a password to make the first account),
# and runs the agent in portable mode linked to it (on the current X display, or on a virtual one
# of its own when there is none). Ctrl+C stops both.
#   scripts/cloud-run.sh [account e-mail] [agent options...]     (default: you@example.org)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
cmake --preset linux -DKV_COMPONENTS= >/dev/null
cmake --build build/linux -j "$(nproc)" --target kestrelvane-agent

email=${1:-you@example.org}
[ $# -gt 0 ] && shift
data=./kestrelvane-data
url=http://127.0.0.1:8480
if ! node cloud/server.js user list --data "$data" 2>/dev/null | grep -qx "$email"; then
  echo "making the account $email on the local service"
  node cloud/server.js user add "$email" --data "$data"
fi

trap 'kill $(jobs -p) 2>/dev/null' EXIT
node cloud/server.js --listen 127.0.0.1:8480 --data "$data" &
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8480) 2>/dev/null && break; sleep 0.1; done

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  dpyfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dpyfile" >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -s "$dpyfile" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$dpyfile")
  rm -f "$dpyfile"
  echo "no X display: started a virtual one on $DISPLAY"
  xsetroot -solid '#204060'
  xterm -geometry 120x40+80+80 -fa Monospace -fs 12 &
fi

echo
echo "dashboard: $url/dashboard   (sign in as $email; the agent below shows the code to add)"
echo
build/linux/src/app/kestrelvane-agent -portable -server "$url" -web "$url" "$@"
