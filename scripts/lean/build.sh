#!/bin/sh
# Builds the lean tokenkeeper binary in BUILD_DIR (default build-lean):
# libcurl from Debian's own curl source package, with only what the service
# uses (HTTP/1.1 and HTTP/2, TLS through OpenSSL, gzip, proxies, IPv6, the
# threaded resolver), linked statically together with OpenSSL, nghttp2, zlib
# and the C++ runtime; glibc stays shared. The source and the built libcurl
# are cached under .cache/lean, so a second build fetches and compiles no
# curl again. Fails unless the binary needs nothing but glibc's libraries.
#
# Usage: scripts/lean/build.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-lean}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cache="$root/.cache/lean"
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

src=$("$root/scripts/lean/fetch_source.sh" "$cache" curl)
version=$(cd "$src" && dpkg-parsechangelog -S Version)

# Everything libcurl can do beyond what the service asks of it is off: other
# protocols, SSH, IDN, PSL, brotli, zstd, Kerberos, LDAP, cookies, HSTS,
# alt-svc, netrc, DoH, MIME, NTLM and digest. The CA defaults are Debian's.
set -- \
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
  -DNGHTTP2_LIBRARY=/usr/lib/x86_64-linux-gnu/libnghttp2.a \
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
options="$version $*"

prefix="$cache/curl-$version"
if [ ! -f "$prefix/.options" ] || [ "$(cat "$prefix/.options")" != "$options" ]; then
  echo "lean: building libcurl $version" >&2
  rm -rf "$cache/curl-build" "$prefix"
  cmake -S "$src" -B "$cache/curl-build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >&2
  cmake --build "$cache/curl-build" -j "$jobs" >&2
  cmake --install "$cache/curl-build" >&2
  echo "$options" >"$prefix/.options"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOKENKEEPER_TESTS=OFF -DTOKENKEEPER_LEAN=ON \
  -DTOKENKEEPER_CURL_SOURCE_VERSION="$version" \
  -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$build" -j "$jobs" --target tokenkeeper

"$root/scripts/lean/check_binary.sh" "$build/src/main/tokenkeeper"
echo "curl $version" >"$build/build-info"
echo "lean: $build/src/main/tokenkeeper (libcurl from Debian source curl $version)" >&2
