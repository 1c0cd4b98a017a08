#!/bin/sh
# Starts the portable agent (linked to your account) whenever you log in to your desktop, through
# an XDG autostart entry in ~/.config/autostart; "remove" takes it away again.
#   scripts/autostart.sh install [agent options...]   e.g. -server https://kv.example.org -web https://kv.example.org
#   scripts/autostart.sh remove
# The agent must be built (build/linux/src/app/kestrelvane-agent) or given as KV_AGENT=<path>.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${XDG_CONFIG_HOME:-$HOME/.config}/autostart
entry=$dir/kestrelvane-agent.desktop
case "${1:-}" in
  install)
    shift
    agent=${KV_AGENT:-$root/build/linux/src/app/kestrelvane-agent}
    [ -x "$agent" ] || { echo "no agent at $agent: build it first (scripts/run.sh builds it)" >&2; exit 1; }
    agent=$(realpath "$agent")
    # Desktop-entry quoting: every argument in double quotes, with \, ", ` and $ escaped.
    quote() { printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\\\&/g')"; }
    exec_line="$(quote "$agent") -portable -no-browser"
    for a in "$@"; do exec_line="$exec_line $(quote "$a")"; done
    mkdir -p "$dir"
    tmp=$(mktemp "$dir/.kestrelvane-agent.XXXXXX")
    cat >"$tmp" <<EOT
[Desktop Entry]
Type=Application
Name=Kestrelvane agent
Comment=Keeps this computer reachable from your Kestrelvane dashboard
Exec=$exec_line
Terminal=false
X-GNOME-Autostart-enabled=true
EOT
    mv "$tmp" "$entry"
    echo "the agent starts at your next login ($entry)"
    ;;
  remove)
    rm -f "$entry"
    echo "the agent no longer starts at login"
    ;;
  *)
    echo "usage: $0 install [agent options...] | remove" >&2
    exit 2
    ;;
esac
