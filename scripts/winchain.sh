#!/usr/bin/env bash
# Builds the agent's Windows dependency chain with MinGW-w64 from Debian's source packages:
# libffi, PCRE2, GLib (with a no-op libintl), OpenSSL, GStreamer (core, base, good, bad: only
# what the agent uses), libsrtp2, libnice, OpenH264 and libcurl (Schannel), all static, and
# cpp-httplib's single header.
#
#   scripts/winchain.sh            builds the chain when missing, prints its folder
#   scripts/winchain.sh --prefix   prints the folder only (builds nothing)
#
# The folder lies outside the clone ($KV_WINCHAIN_ROOT, default ~/.cache/kestrelvane) and is
# named after a hash of this recipe (this script and scripts/winchain/), so a changed recipe
# builds a new chain and an unchanged one is reused, like the compiler cache. An interrupted
# build resumes at the step it was in (the build tools carry on where they stopped). Progress and
# the build log go to standard error and <folder>.log; standard output carries only the folder.
set -eEuo pipefail

# Everything is in one function, so that bash has read all of it before it starts.
main() {
here=$(cd "$(dirname "$0")" && pwd)
recipe=$(cat "$here/winchain.sh" "$here"/winchain/* | sha256sum | cut -c1-12)
root=${KV_WINCHAIN_ROOT:-$HOME/.cache/kestrelvane}
prefix=$root/winchain-$recipe
if [ "${1:-}" = --prefix ]; then echo "$prefix"; exit 0; fi
[ -f "$prefix/.complete" ] && { echo "$prefix"; exit 0; }

mkdir -p "$root"
exec 8>"$prefix.lock"
flock 8
[ -f "$prefix/.complete" ] && { echo "$prefix"; exit 0; }

log=$prefix.log
work=$root/work-$recipe
# Without its sources the build starts clean; with them it resumes at its first unfinished step.
[ -f "$work/.done-sources" ] || rm -rf "$prefix" "$work" "$log"
mkdir -p "$prefix" "$work/src"
exec 3>&1 4>&2 >>"$log" 2>&1
say() { echo "winchain: $*" >&4; echo "== $*"; }
trap 'say "failed, see $log"; tail -n 30 "$log" >&4' ERR
start=$SECONDS
jobs=${KV_WINCHAIN_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/lib/gstreamer-1.0/pkgconfig:/usr/$host/lib/pkgconfig
export PKG_CONFIG_PATH=
export CCACHE_DISABLE=1

# --- sources: apt with a private sources list and lists folder --------------------------------
fetch_sources() {
  local mirror
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
    grep -v security | head -n1 | sed 's:/*$::')
  [ -n "$mirror" ] || mirror=$(grep -hoE '^URIs: *[^ ]+' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v security | head -n1 | sed -E 's/^URIs: *//; s:/*$::')
  [ -n "$mirror" ] || { say "no Debian mirror in the machine's apt configuration"; return 1; }
  rm -rf "$work/apt" "$work/src"
  mkdir -p "$work/apt/lists/partial" "$work/src"
  sed "s|@MIRROR@|$mirror|" "$here/winchain/sources.list.in" >"$work/apt/sources.list"
  local apt_opts=(-o Dir::Etc::sourcelist="$work/apt/sources.list" -o Dir::Etc::sourceparts=-
                  -o Dir::State::Lists="$work/apt/lists" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update
  local packages=(libffi pcre2 glib2.0 openssl gstreamer1.0 gst-plugins-base1.0 gst-plugins-good1.0
                  libsrtp2 libnice gst-plugins-bad1.0 openh264 curl cpp-httplib)
  (cd "$work/src" && apt-get "${apt_opts[@]}" source "${packages[@]}")
  { echo "# Debian source packages of this chain"; ls "$work/src"/*.dsc | xargs -n1 basename; } >"$prefix/SOURCES"
}
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

cross=$work/cross.ini
sed "s|@PREFIX@|$prefix|g" "$here/winchain/cross.ini.in" >"$cross"
meson_build() {  # meson_build <source dir> [options...]
  local s=$1; shift
  [ -f "$s/_build/build.ninja" ] || { rm -rf "$s/_build"; meson setup "$s/_build" "$s" --cross-file "$cross" --prefix "$prefix" --libdir lib \
    --buildtype=release --default-library=static --wrap-mode=nodownload -Dauto_features=disabled "$@"; }
  ninja -C "$s/_build" -j "$jobs"
  ninja -C "$s/_build" install
}
autotools_build() {  # autotools_build <source dir> [configure options...]
  local s=$1; shift
  [ -f "$s/Makefile" ] || (cd "$s" && CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib \
     CPPFLAGS="-I$prefix/include ${extra_cppflags:-}" LDFLAGS="-L$prefix/lib" ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
     --enable-static --disable-shared "$@")
  (cd "$s" && make -j "$jobs" && make install)
}
# run <step> <command...>: each step once per chain; an interrupted one runs again.
run() {
  local name=$1; shift
  [ -f "$work/.done-$name" ] && return 0
  say "$name ($((SECONDS - start)) s)"
  "$@"
  touch "$work/.done-$name"
}
# Options common to GStreamer's modules (each module has only some of them).
gst_off=(-Dtests=disabled -Dexamples=disabled -Ddoc=disabled -Dnls=disabled)

build_libintl() {
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$here/winchain/libintl.h" "$prefix/include/"
  $host-gcc-posix -O2 -c "$here/winchain/libintl.c" -o "$work/libintl.o"
  $host-ar rcs "$prefix/lib/libintl.a" "$work/libintl.o"
}
build_openssl() {
  local s
  s=$(srcdir openssl)
  [ -f "$s/Makefile" ] || (cd "$s" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" \
    --libdir=lib no-shared no-tests no-module no-engine no-dso no-legacy CC=gcc-posix CXX=g++-posix)
  (cd "$s" && make -j "$jobs" build_libs && make install_dev)
}
build_curl() {
  local s
  s=$(srcdir curl)
  cmake -S "$s" -B "$s/_build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_ZLIB=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON
  cmake --build "$s/_build" -j "$jobs"
  cmake --install "$s/_build"
}
# The LAN mode's HTTP server: the single header (Debian's binary package ships a compiled
# library for Linux instead), plain HTTP, so nothing but Winsock to link.
build_httplib() {
  cp "$(srcdir cpp-httplib)/httplib.h" "$prefix/include/"
  local version
  version=$(sed -nE 's/^#define CPPHTTPLIB_VERSION "([^"]+)".*/\1/p' "$prefix/include/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (header only)
Version: $version
Libs: -lws2_32
Cflags: -I\${includedir}
PC
}

run sources fetch_sources
run libintl build_libintl
run libffi autotools_build "$(srcdir libffi)" --disable-docs --disable-multi-os-directory
extra_cppflags=-DPCRE2_STATIC run pcre2 autotools_build "$(srcdir pcre2)" --disable-pcre2grep-libz \
  --disable-pcre2grep-libbz2 --disable-jit
run glib meson_build "$(srcdir glib2.0)" -Dtests=false -Dnls=disabled -Dman=false -Dgtk_doc=false \
  -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dlibelf=disabled -Dsysprof=disabled \
  -Ddtrace=false -Dsystemtap=false
run openssl build_openssl
run gstreamer meson_build "$(srcdir gstreamer1.0)" "${gst_off[@]}" -Dintrospection=disabled -Dtools=disabled \
  -Dbenchmarks=disabled -Dregistry=false \
  -Dgst_debug=true -Dcoretracers=disabled -Dcheck=disabled -Dlibunwind=disabled -Dlibdw=disabled
run gst-plugins-base meson_build "$(srcdir gst-plugins-base1.0)" "${gst_off[@]}" -Dorc=disabled \
  -Dintrospection=disabled -Dtools=disabled -Dapp=enabled
run gst-plugins-good meson_build "$(srcdir gst-plugins-good1.0)" "${gst_off[@]}" -Dorc=disabled \
  -Drtp=enabled -Drtpmanager=enabled
run libsrtp2 meson_build "$(srcdir libsrtp2)" -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled
run libnice meson_build "$(srcdir libnice)" -Dcrypto-library=openssl -Dgstreamer=enabled -Dtests=disabled \
  -Dexamples=disabled -Dintrospection=disabled -Dgupnp=disabled
run gst-plugins-bad meson_build "$(srcdir gst-plugins-bad1.0)" "${gst_off[@]}" -Dorc=disabled \
  -Dintrospection=disabled -Dwebrtc=enabled -Ddtls=enabled \
  -Dsrtp=enabled -Dsctp=enabled -Dsctp-internal-usrsctp=enabled
run openh264 meson_build "$(srcdir openh264)" -Dtests=disabled
run curl build_curl
run cpp-httplib build_httplib

elapsed=$((SECONDS - start))
echo "built in $elapsed s (this run) on $(nproc) cores (jobs $jobs), $(date -u +%FT%TZ)" >"$prefix/.complete"
say "done in $elapsed s: $prefix"
rm -rf "$work"
echo "$prefix" >&3
}

main "$@"; exit
