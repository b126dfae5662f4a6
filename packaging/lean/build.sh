#!/bin/sh
# Builds the lean tokenkeeper binary for ARCH (amd64 or arm64, default this
# machine's) in BUILD_DIR (default build-lean, build-lean-arm64 for arm64 on
# another machine): libcurl from Debian's own curl source package, with
# only what the service uses (HTTP/1.1 and HTTP/2, TLS through OpenSSL,
# gzip, proxies, IPv6, the threaded resolver), linked statically together
# with OpenSSL, nghttp2, zlib and libstdc++; glibc and libgcc_s stay shared.
# A foreign ARCH is cross-compiled (packaging/lean/toolchain-aarch64.cmake) against
# Debian's :ARCH library packages. The source is cached under .cache/lean
# and the built libcurl under .cache/lean/ARCH, so a second build fetches
# and compiles no curl again. CURL_SOURCE_VERSION picks the Debian version
# of curl's source (default: the one Debian serves now). Both the cached
# libcurl and BUILD_DIR are keyed on the installed versions of every build
# dependency (build_deps.sh): when one changed, each is rebuilt from
# scratch. Everything is compiled with the hardening of cmake/hardening.cmake.
# Fails unless the binary needs nothing but glibc's libraries and libgcc_s,
# at GLIBC_2.34 or older, and unless the binaries and the archives linked
# into them show that hardening (check_binary.sh). Writes
# BUILD_DIR/build-info: every component linked in, with its version and its
# Debian source package's version, and the build dependencies; then stages
# what a release ships of the build, once, in BUILD_DIR/staged (stage.sh),
# which the tarball, the RPM and the image are made from.
#
# Usage: packaging/lean/build.sh [BUILD_DIR [ARCH]]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(dpkg --print-architecture)
arch=${2:-$native}
case "$arch" in
  amd64 | arm64) ;;
  *) echo "lean: unknown architecture $arch (amd64 or arm64)" >&2; exit 2 ;;
esac
default_build="build-lean"
[ "$arch" = "$native" ] || default_build=build-lean-$arch
build=${1:-$default_build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cache="$root/.cache/lean"
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
toolchain=""
if [ "$arch" != "$native" ]; then
  case "$arch" in
    arm64) toolchain="$root/packaging/lean/toolchain-aarch64.cmake" ;;
  esac
  [ -n "$toolchain" ] || { echo "lean: no toolchain file for $arch on $native" >&2; exit 2; }
fi
# Both CMake runs get the toolchain file when cross-compiling.
cross() { [ -z "$toolchain" ] || echo "-DCMAKE_TOOLCHAIN_FILE=$toolchain"; }

src=$("$root/packaging/lean/fetch_source.sh" "$cache" curl "${CURL_SOURCE_VERSION:-}")
version=$(cd "$src" && dpkg-parsechangelog -S Version)
deps=$("$root/packaging/lean/build_deps.sh" "$arch")
hardening="$root/cmake/hardening.cmake"

# Everything libcurl can do beyond what the service asks of it is off: other
# protocols, SSH, IDN, PSL, brotli, zstd, Kerberos, LDAP, cookies, HSTS,
# alt-svc, netrc, DoH, MIME, NTLM and digest. The CA defaults are Debian's.
# The source's path is mapped away, so that the strings and debug
# information libcurl's objects carry do not depend on where the checkout
# lies. It is hardened as the service is.
set -- \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$root=." \
  -DCMAKE_PROJECT_INCLUDE="$hardening" \
  -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF \
  -DCURL_ENABLE_EXPORT_TARGET=ON \
  -DPICKY_COMPILER=OFF \
  -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON \
  -DOPENSSL_USE_STATIC_LIBS=TRUE \
  -DUSE_NGHTTP2=ON \
  "-DNGHTTP2_LIBRARY=/usr/lib/$triplet/libnghttp2.a" \
  -DCURL_ZLIB=ON \
  -DZLIB_USE_STATIC_LIBS=ON \
  -DENABLE_IPV6=ON \
  -DENABLE_THREADED_RESOLVER=ON \
  -DENABLE_ARES=OFF \
  -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF \
  -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON \
  -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_HSTS=ON \
  -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_NETRC=ON \
  -DCURL_DISABLE_DOH=ON \
  -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_CRYPTO_AUTH=ON \
  -DCURL_DISABLE_GETOPTIONS=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON \
  -DCURL_DISABLE_SHUFFLE_DNS=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
  -DCURL_CA_PATH=/etc/ssl/certs
[ -z "$toolchain" ] || set -- "$@" "$(cross)"
# Every build dependency by its version, and the hardening's flags: a new
# libssl-dev:ARCH (a security update) or compiler rebuilds libcurl.
options="$version $arch $(printf '%s' "$deps" | tr '\n' ' ') $(sha256sum <"$hardening") $*"

prefix="$cache/$arch/curl-$version"
if [ ! -f "$prefix/.options" ] || [ "$(cat "$prefix/.options")" != "$options" ]; then
  echo "lean: building libcurl $version for $arch" >&2
  rm -rf "$cache/$arch/curl-build" "$prefix"
  cmake -S "$src" -B "$cache/$arch/curl-build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >&2
  cmake --build "$cache/$arch/curl-build" -j "$jobs" >&2
  cmake --install "$cache/$arch/curl-build" >&2
  echo "$options" >"$prefix/.options"
fi

# A build directory configured for one architecture is never reused for
# another: CMake keeps its compiler from the first run.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "TOKENKEEPER_LEAN_ARCH:STRING=$arch" "$build/CMakeCache.txt"; then
  echo "lean: $build was configured for another architecture; starting afresh" >&2
  rm -rf "$build"
fi
# Nor one configured with other build dependencies: their files may be older
# than the objects built against the previous ones.
record="curl $version
$deps"
if [ -e "$build" ] && { [ ! -f "$build/build-deps" ] || [ "$(cat "$build/build-deps")" != "$record" ]; }; then
  echo "lean: the build dependencies changed since $build was configured; starting afresh:" >&2
  if [ -f "$build/build-deps" ]; then
    printf '%s\n' "$record" | diff "$build/build-deps" - | sed -n 's/^\([<>]\) /  \1 /p' >&2 || true
  else
    echo "  (no record of them in $build)" >&2
  fi
  rm -rf "$build"
fi
mkdir -p "$build"
printf '%s\n' "$record" >"$build/build-deps"
# shellcheck disable=SC2046 # $(cross) is one word or none
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOKENKEEPER_TESTS=OFF -DTOKENKEEPER_LEAN=ON \
  -DTOKENKEEPER_LEAN_ARCH:STRING="$arch" \
  -DTOKENKEEPER_CURL_SOURCE_VERSION="$version" \
  -DCMAKE_PREFIX_PATH="$prefix" $(cross)
cmake --build "$build" -j "$jobs" --target tokenkeeper token_ready man_page

# The service's own archives, taken together, and libcurl's; token-ready's
# one object.
ours=$(printf '%s:' "$build"/src/*/libtk_*.a)
"$root/packaging/lean/check_binary.sh" "$build/src/main/tokenkeeper" "${ours%:}" "$prefix/lib/libcurl.a"
"$root/packaging/lean/check_binary.sh" "$build/packaging/token-ready" \
  "$build/packaging/CMakeFiles/token_ready.dir/token-ready/token_ready.c.o"
"$root/packaging/lean/build_info.sh" "$arch" "$version" >"$build/build-info"
rm -rf "$build/staged"
"$root/packaging/lean/stage.sh" "$build" "$arch" "$build/staged"
echo "lean: $build/src/main/tokenkeeper for $arch (libcurl from Debian source curl $version)" >&2
