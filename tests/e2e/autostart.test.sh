#!/bin/sh
# scripts/autostart.sh writes a login entry that starts the given agent with its options, quoted
# as desktop entries want, and removes it again.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#!/bin/sh\n' >"$tmp/agent" && chmod +x "$tmp/agent"
XDG_CONFIG_HOME=$tmp/cfg KV_AGENT=$tmp/agent "$root/scripts/autostart.sh" install -server 'https://kv.example.org/a b$c' >/dev/null
entry=$tmp/cfg/autostart/kestrelvane-agent.desktop
want="Exec=\"$tmp/agent\" -portable -no-browser \"-server\" \"https://kv.example.org/a b\\\\\$c\""
grep -qxF "$want" "$entry" || { echo "FAIL Exec line: $(grep ^Exec "$entry") (want $want)"; exit 1; }
grep -qx 'Type=Application' "$entry" || { echo "FAIL no Type line"; exit 1; }
XDG_CONFIG_HOME=$tmp/cfg "$root/scripts/autostart.sh" remove >/dev/null
[ ! -e "$entry" ] || { echo "FAIL the entry is still there"; exit 1; }
echo "ok   autostart entry written with its options quoted, and removed"
