#!/bin/sh
# Runs a command on a private headless Wayland desktop: Sway (headless, software rendering, one
# 1280x720 output with a red background, no XWayland), a D-Bus session bus of its own, PipeWire
# with WirePlumber, and the desktop portal with its wlroots backend set to share the output
# without asking anyone. Everything lives in a fresh folder, removed at the end.
#   tests/e2e/wayland-desktop.sh <command> [args...]
# The command finds WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and a private
# XDG_CONFIG_HOME in its environment, and KV_WAYLAND_DIR (the folder; swaymsg works there).
set -eu
[ $# -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
# Sway refuses to start as root (or as root of a user namespace): a user namespace of our own
# maps us to an ordinary user id, still owning the same files.
if [ "$(id -u)" = 0 ]; then
  exec unshare --user --map-user=1000 --map-group=1000 "$0" "$@"
fi
dir=$(mktemp -d /tmp/kv-wayland.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

export XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" HOME="$dir/home" KV_WAYLAND_DIR="$dir"
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr" "$HOME"
cat > "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<CONF
[screencast]
chooser_type=none
output_name=HEADLESS-1
CONF
cat > "$dir/sway.conf" <<CONF
output HEADLESS-1 resolution 1280x720 position 0 0 bg #ff0000 solid_color
xwayland disable
default_border none
focus_follows_mouse no
CONF

dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" >"$dir/dbus.log" 2>&1 &
pids="$pids $!"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
sway ${KV_SWAY_DEBUG:+-d} -c "$dir/sway.conf" >"$dir/sway.log" 2>&1 &
pids="$pids $!"
i=0
while [ -z "$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' || true)" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "wayland-desktop: sway did not start" >&2; cat "$dir/sway.log" >&2; exit 1; }
  sleep 0.1
done
export WAYLAND_DISPLAY="$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' | head -1)"
export SWAYSOCK="$(ls "$XDG_RUNTIME_DIR"/sway-ipc.* 2>/dev/null | head -1)"
pipewire >"$dir/pipewire.log" 2>&1 &
pids="$pids $!"
sleep 0.5
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids="$pids $!"
/usr/libexec/xdg-desktop-portal-wlr -r -l DEBUG >"$dir/portal-wlr.log" 2>&1 &
pids="$pids $!"
echo $! >"$dir/portal-wlr.pid"
/usr/libexec/xdg-desktop-portal -r >"$dir/portal.log" 2>&1 &
pids="$pids $!"
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.ScreenCast string:version >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "wayland-desktop: no screen cast portal" >&2; cat "$dir"/portal*.log >&2; exit 1; }
  sleep 0.1
done
set +e
"$@"
rc=$?
if [ $rc -ne 0 ] && [ -n "${KV_WAYLAND_LOGS:-}" ]; then
  mkdir -p "$KV_WAYLAND_LOGS" && cp "$dir"/*.log "$KV_WAYLAND_LOGS"/ 2>/dev/null
fi
exit $rc
