#!/usr/bin/env bash
# Builds the agent's Windows dependency chain with MinGW-w64 from Debian's source packages:
# libffi, PCRE2, GLib (with a no-op libintl), OpenSSL, libopus, GStreamer (core, base, good, bad:
# only the libraries and plugins the agent uses), libsrtp2, libnice, OpenH264 and libcurl
# (Schannel), all static, and cpp-httplib's single header.
#
#   scripts/winchain.sh            builds the chain when missing, prints its folder
#   scripts/winchain.sh --prefix   prints the folder only (builds nothing)
#
# The folder lies outside the clone ($KV_WINCHAIN_ROOT, default ~/.cache/kestrelvane) and is
# named after a hash of this recipe (this script and scripts/winchain/), so a changed recipe
# builds a new chain and an unchanged one is reused, like the compiler cache. The downloaded
# sources are kept per package list (sources-<hash>), so a changed recipe downloads nothing again.
# An interrupted build resumes at the step it was in (the build tools carry on where they
# stopped; a step's configure is reused while its options are unchanged). The steps run in two
# lanes at once (GLib and GStreamer in one, OpenSSL, libopus, libsrtp2, OpenH264 and libcurl in
# the other), each waiting where it needs the other's output, so that one lane's single-threaded
# configure overlaps the other's compiling. Progress goes to standard error, the build log with
# each step's wall time to <folder>.log (the times also to <folder>/.steps); standard output
# carries only the folder.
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
start=$SECONDS
jobs=${KV_WINCHAIN_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/lib/gstreamer-1.0/pkgconfig:/usr/$host/lib/pkgconfig
export PKG_CONFIG_PATH=
export CCACHE_DISABLE=1
trap 'say "failed, see $log"' ERR

# --- sources: apt with a private sources list and lists folder --------------------------------
packages=(libffi pcre2 glib2.0 openssl opus gstreamer1.0 gst-plugins-base1.0 gst-plugins-good1.0
          libsrtp2 libnice gst-plugins-bad1.0 openh264 curl cpp-httplib)
# Downloaded once per package list and sources list; each chain unpacks its own copy.
sources=$root/sources-$(printf '%s\n' "${packages[@]}" | cat - "$here/winchain/sources.list.in" | sha256sum | cut -c1-12)
fetch_sources() {
  if [ ! -f "$sources/.complete" ]; then
    local mirror
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
      grep -v security | head -n1 | sed 's:/*$::')
    [ -n "$mirror" ] || mirror=$(grep -hoE '^URIs: *[^ ]+' /etc/apt/sources.list.d/*.sources 2>/dev/null |
      grep -v security | head -n1 | sed -E 's/^URIs: *//; s:/*$::')
    [ -n "$mirror" ] || { say "no Debian mirror in the machine's apt configuration"; return 1; }
    rm -rf "$sources"
    mkdir -p "$sources/apt/lists/partial"
    sed "s|@MIRROR@|$mirror|" "$here/winchain/sources.list.in" >"$sources/apt/sources.list"
    local apt_opts=(-o Dir::Etc::sourcelist="$sources/apt/sources.list" -o Dir::Etc::sourceparts=-
                    -o Dir::State::Lists="$sources/apt/lists" -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" update
    (cd "$sources" && apt-get "${apt_opts[@]}" source --download-only "${packages[@]}")
    touch "$sources/.complete"
  fi
  rm -rf "$work/src"
  mkdir -p "$work/src"
  local dsc
  for dsc in "$sources"/*.dsc; do
    (cd "$work/src" && dpkg-source -x "$dsc" >/dev/null)
  done
  { echo "# Debian source packages of this chain"; ls "$sources"/*.dsc | xargs -n1 basename; } >"$prefix/SOURCES"
}
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

cross=$work/cross.ini
sed "s|@PREFIX@|$prefix|g" "$here/winchain/cross.ini.in" >"$cross"
# configured <build dir> <options...>: true when the folder was configured with these options
# (an interrupted step reuses its configure); otherwise notes them for the configure to come.
configured() {
  local stamp=$1/.kv-configure sum
  sum=$(printf '%s\n' "${@:2}" | sha256sum)
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ] && return 0
  pending_stamp=$stamp pending_sum=$sum
  return 1
}
configure_done() { echo "$pending_sum" >"$pending_stamp"; }
meson_build() {  # meson_build <source dir> [options...]
  local s=$1; shift
  local opts=(--cross-file "$cross" --prefix "$prefix" --libdir lib --buildtype=release
              --default-library=static --wrap-mode=nodownload -Dauto_features=disabled "$@")
  if ! configured "$s/_build" "${opts[@]}"; then
    rm -rf "$s/_build"
    meson setup "$s/_build" "$s" "${opts[@]}"
    configure_done
  fi
  ninja -C "$s/_build" -j "$jobs"
  meson install -C "$s/_build" --no-rebuild --quiet
}
autotools_build() {  # autotools_build <source dir> [configure options...]
  local s=$1; shift
  local opts=(--host=$host --prefix="$prefix" --libdir="$prefix/lib" --enable-static --disable-shared "$@")
  if ! configured "$s" "${opts[@]}" "${extra_cppflags:-}"; then
    (cd "$s" && CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib \
      CPPFLAGS="-I$prefix/include ${extra_cppflags:-}" LDFLAGS="-L$prefix/lib" ./configure "${opts[@]}")
    configure_done
  fi
  (cd "$s" && make -j "$jobs" && make install)
}
cmake_build() {  # cmake_build <source dir> [options...]
  local s=$1; shift
  local opts=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
              -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix
              -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
              -DBUILD_TESTING=OFF "$@")
  if ! configured "$s/_build" "${opts[@]}"; then
    rm -rf "$s/_build"
    cmake -S "$s" -B "$s/_build" "${opts[@]}"
    configure_done
  fi
  cmake --build "$s/_build" -j "$jobs"
  cmake --install "$s/_build"
}
# run <step> <command...>: each step once per chain; an interrupted one runs again. Its output
# goes to its own file while it runs (the two lanes run at once), then to the chain's log.
run() {
  local name=$1; shift
  [ -f "$work/.done-$name" ] && return 0
  [ -f "$work/.failed" ] && return 1
  say "$name ($((SECONDS - start)) s)"
  local t0=$SECONDS steplog=$work/log-$name rc=0
  # Not in a tested context (`||`, `if`), where bash would ignore set -e inside the subshell.
  set +e
  ( set -e; trap - ERR; "$@" ) >"$steplog" 2>&1
  rc=$?
  set -e
  { echo "== $name"; cat "$steplog"; } >>"$log"
  if [ $rc -ne 0 ]; then
    touch "$work/.failed"
    say "$name failed, see $log"
    tail -n 30 "$steplog" >&4
    return 1
  fi
  local took=$((SECONDS - t0))
  echo "$name $took" >>"$work/steps"
  echo "== $name took $took s" >>"$log"
  touch "$work/.done-$name"
}
# need <step>: waits until the other lane has finished that step (false if it failed).
need() {
  while [ ! -f "$work/.done-$1" ]; do
    [ -f "$work/.failed" ] && return 1
    sleep 1
  done
}
# Options common to GStreamer's modules (each module has only some of them).
gst_off=(-Dtests=disabled -Dexamples=disabled -Ddoc=disabled -Dnls=disabled)

build_libintl() {
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$here/winchain/libintl.h" "$prefix/include/"
  $host-gcc-posix -O2 -c "$here/winchain/libintl.c" -o "$work/libintl.o"
  $host-ar rcs "$prefix/lib/libintl.a" "$work/libintl.o"
}
# OpenSSL: the libraries only (no programs, tests or manuals), without the algorithms and
# protocols that neither TLS/DTLS as the agent speaks them nor SRTP, ICE or its own code use.
build_openssl() {
  local s opts
  s=$(srcdir openssl)
  opts=(mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib no-shared no-tests no-module
        no-engine no-dso no-legacy no-aria no-bf no-camellia no-cast no-cmp no-cms no-comp no-ct no-des
        no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocsp no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed
        no-siphash no-sm2 no-sm3 no-sm4 no-srp no-ssl3 no-ts no-whirlpool CC=gcc-posix CXX=g++-posix)
  if ! configured "$s" "${opts[@]}"; then
    (cd "$s" && ./Configure "${opts[@]}")
    configure_done
  fi
  (cd "$s" && make -j "$jobs" build_libs && make install_dev)
}
# GStreamer's bad module builds all of its libraries whatever plugins are chosen (Direct3D 11's
# on Windows, whose build file also fails without the libraries before it); the agent's plugins
# need only sctp and webrtc (with its nice part). Its tools (the transcoder) go too.
slim_gst_bad() {
  local s=$1
  sed -i -E "/^subdir\('(uridownloader|adaptivedemux|audio|basecamerabinsrc|codecparsers|codecs|cuda|d3d11|insertbin|interfaces|isoff|mpegts|play|player|transcoder)'\)/d" \
    "$s/gst-libs/gst/meson.build"
  sed -i -E "s/^subdir\('tools'\)/# (tools left out)/" "$s/meson.build"
}
# The LAN mode's HTTP server: the single header (Debian's binary package ships a compiled
# library for Linux instead), plain HTTP, so nothing but Winsock to link.
build_httplib() {
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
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

# GLib and GStreamer (each needs the one before).
lane_gst() {
  run libintl build_libintl
  run libffi autotools_build "$(srcdir libffi)" --disable-docs --disable-multi-os-directory
  extra_cppflags=-DPCRE2_STATIC run pcre2 autotools_build "$(srcdir pcre2)" --disable-pcre2grep-libz \
    --disable-pcre2grep-libbz2 --disable-jit
  run glib meson_build "$(srcdir glib2.0)" -Dtests=false -Dnls=disabled -Dman=false -Dgtk_doc=false \
    -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dlibelf=disabled -Dsysprof=disabled \
    -Ddtrace=false -Dsystemtap=false
  run gstreamer meson_build "$(srcdir gstreamer1.0)" "${gst_off[@]}" -Dintrospection=disabled -Dtools=disabled \
    -Dbenchmarks=disabled -Dregistry=false \
    -Dgst_debug=true -Dcoretracers=disabled -Dcheck=disabled -Dlibunwind=disabled -Dlibdw=disabled
  # Sound: Opus, and the conversion from the device's own format (often 32-bit float) and rate
  # to the encoder's.
  need opus
  run gst-plugins-base meson_build "$(srcdir gst-plugins-base1.0)" "${gst_off[@]}" -Dorc=disabled \
    -Dintrospection=disabled -Dtools=disabled -Dapp=enabled -Dopus=enabled \
    -Daudioconvert=enabled -Daudioresample=enabled
  run gst-plugins-good meson_build "$(srcdir gst-plugins-good1.0)" "${gst_off[@]}" -Dorc=disabled \
    -Drtp=enabled -Drtpmanager=enabled
  need openssl
  run libnice meson_build "$(srcdir libnice)" -Dcrypto-library=openssl -Dgstreamer=enabled -Dtests=disabled \
    -Dexamples=disabled -Dintrospection=disabled -Dgupnp=disabled
  need libsrtp2
  [ -f "$work/.done-gst-plugins-bad" ] || slim_gst_bad "$(srcdir gst-plugins-bad1.0)"
  # WASAPI (the classic source, with loopback capture): the computer's sound.
  run gst-plugins-bad meson_build "$(srcdir gst-plugins-bad1.0)" "${gst_off[@]}" -Dorc=disabled \
    -Dintrospection=disabled -Dwebrtc=enabled -Ddtls=enabled \
    -Dsrtp=enabled -Dsctp=enabled -Dsctp-internal-usrsctp=enabled -Dwasapi=enabled
}
# Everything else, in the order the other lane needs it.
lane_other() {
  # (Its CMake files are incomplete in the release tarball.) Its configure would add
  # _FORTIFY_SOURCE=2, whose checked memcpy and memset MinGW takes from libssp: not in a
  # program linked without it.
  extra_cppflags=-D_FORTIFY_SOURCE=0 run opus autotools_build "$(srcdir opus)" --disable-doc \
    --disable-extra-programs --disable-stack-protector
  run openssl build_openssl
  run libsrtp2 meson_build "$(srcdir libsrtp2)" -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled
  run openh264 meson_build "$(srcdir openh264)" -Dtests=disabled
  run curl cmake_build "$(srcdir curl)" -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON
  run cpp-httplib build_httplib
}

rm -f "$work/.failed"
run sources fetch_sources || exit 1
lane_gst & gst_lane=$!
lane_other & other_lane=$!
failed=0
wait $gst_lane || failed=1
wait $other_lane || failed=1
[ $failed -eq 0 ] || exit 1

elapsed=$((SECONDS - start))
cp "$work/steps" "$prefix/.steps"
echo "built in $elapsed s (this run) on $(nproc) cores (jobs $jobs), $(date -u +%FT%TZ)" >"$prefix/.complete"
{ echo "== step times (s):"; cat "$prefix/.steps"; } >>"$log"
say "done in $elapsed s: $prefix"
rm -rf "$work"
echo "$prefix" >&3
}

main "$@"; exit
