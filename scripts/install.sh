#!/usr/bin/env bash
# Installs everything the build, the tests and a local run need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchains and build
  build-essential cmake ninja-build ccache pkg-config git
  g++-mingw-w64-x86-64-posix googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzzing harnesses: clang with libFuzzer and the sanitizers (16: std::expected needs it),
  # llvm-symbolizer for readable reports
  clang-16 libclang-rt-16-dev llvm
  # the naming check on changed files (scripts/naming.sh): a clang-tidy that reads C++23
  clang-tidy-19
  # the Windows dependency chain (scripts/winchain.sh builds it from Debian's source packages)
  meson flex bison dpkg-dev nasm libz-mingw-w64-dev
  # libraries
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libboost-dev libcpp-httplib-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxdamage-dev libxft-dev
  libopenh264-dev libyuv-dev
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  # running and testing
  xvfb x11-xserver-utils x11-utils xclip xdotool xterm fonts-dejavu-core openbox
  chromium wine wine64 iproute2 procps coturn openssl util-linux
  # sound: a private sound server with a null output for the audio tests, and the tools that play into it
  pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio gstreamer1.0-tools
  # the cloud service's stores: PostgreSQL 15 (its tests start a server of their own), and
  # what better-sqlite3 needs when it builds from source
  postgresql-15 python3
  # several instances of the service: the bus between them (Redis 7) and the balancer in front,
  # both started by the tests that need them; gnuplot draws the scale benchmark's plot
  redis-server haproxy gnuplot-nox
  # the side-by-side of bench/g2g: the same desktop through a VNC server and a browser VNC client
  x11vnc novnc websockify
  # Wayland desktops: the portal's screen cast through PipeWire, the wlroots input protocols, and a
  # headless Sway with its portal for the Wayland browser test
  libwayland-dev wayland-protocols libwayland-bin libxkbcommon-dev
  pipewire wireplumber gstreamer1.0-pipewire dbus-daemon
  sway swaybg wev xdg-desktop-portal xdg-desktop-portal-wlr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

command -v node >/dev/null && command -v npm >/dev/null || { echo "install: node and npm are needed"; exit 1; }

# Node packages of a folder, installed again whenever its lock file changes (a stamp in
# node_modules holds the digest of the lock file they came from). Like the compiler cache, a
# copy of each installed set is kept outside the clone, named after the lock file and Node's
# version, so that a fresh clone (as CI makes) links it in instead of installing again; the
# copy is made of hard links where the file system allows (npm ci replaces files, it never
# writes into them).
npm_cache=${KV_CACHE_ROOT:-$HOME/.cache/kestrelvane}/node_modules
npm_folder() {
  [ -f "$1/package.json" ] || return 0
  (cd "$1" && {
    want=$(cat package-lock.json <(node --version) | sha256sum | cut -c1-16)
    [ -d node_modules ] && [ "$(cat node_modules/.kv-lock 2>/dev/null)" = "$want" ] && return 0
    kept=$npm_cache/$(basename "$1")-$want
    if [ -f "$kept/.kv-lock" ]; then
      rm -rf node_modules
      cp -al "$kept" node_modules 2>/dev/null || { rm -rf node_modules; cp -a "$kept" node_modules; }
      return 0
    fi
    { npm ci --no-audit --no-fund --silent || npm install --no-audit --no-fund --silent; } || return 1
    echo "$want" > node_modules/.kv-lock
    mkdir -p "$npm_cache" && rm -rf "$kept.tmp" &&
      { cp -al node_modules "$kept.tmp" 2>/dev/null || cp -a node_modules "$kept.tmp"; } &&
      mv -T "$kept.tmp" "$kept" || rm -rf "$kept.tmp"
    return 0
  })
}
# Browser driver for the end-to-end tests (uses the system Chromium, downloads no browser), and
# the accessibility checker.
npm_folder tests/e2e
# The cloud service's packages (ws, better-sqlite3, pg, ajv, ioredis, prom-client).
npm_folder cloud
echo "install: done"
