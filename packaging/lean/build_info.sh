#!/bin/sh
# Prints the lean build's build-info for ARCH: a header line, then one line
# for each component linked into the binary or loaded beside it
# (components.sh), with its upstream version, the Debian source package and
# its version, and the binary package it came from and its version:
#
#   tokenkeeper 1.0.0 lean arm64
#   static openssl 3.0.22 source openssl 3.0.22-1~deb12u2 package libssl-dev:arm64 3.0.22-1~deb12u2
#   static libcurl 7.88.1 source curl 7.88.1-10+deb12u15 package built-here 7.88.1-10+deb12u15
#
# Where a Debian source package's version says nothing of upstream (the
# cross compilers' runtimes: gcc-12-cross 15), the version is the
# compiler's own. Last, the build dependencies and their installed
# versions (build_deps.sh), the compiler among them:
#
#   build-dependency g++-12:amd64 12.2.0-14+deb12u1
#
# Usage: packaging/lean/build_info.sh ARCH CURL_SOURCE_VERSION
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arch=$1
curl_version=$2
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
project_version=$(sed -n 's/^project(tokenkeeper VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")

echo "tokenkeeper $project_version lean $arch"
"$here/components.sh" "$arch" | while read -r linkage component package file; do
  if [ "$package" = source:curl ]; then
    echo "$linkage $component ${curl_version%-*} source curl $curl_version package built-here $curl_version"
    continue
  fi
  fields=$(dpkg-query -W -f='${Version} ${source:Package} ${source:Version} ${source:Upstream-Version}' "$package")
  # shellcheck disable=SC2086 # four words
  set -- $fields
  upstream=$4
  case "$component" in
    libstdc++ | libgcc | libgcc_s) upstream=$("$triplet-g++" -dumpfullversion) ;;
    glibc | libc_nonshared) upstream=$(echo "$upstream" | sed 's/^[0-9]*://') ;;
  esac
  # Debian's repacked upstream tarballs: zlib 1.2.13.dfsg is zlib 1.2.13.
  upstream=$(echo "$upstream" | sed 's/[.+~]dfsg.*$//')
  case "$upstream" in [0-9]*) ;; *) upstream=unknown ;; esac
  if [ "$component" = libc_nonshared ] && [ "${file#/usr/"$triplet"/}" != "$file" ]; then
    # The cross compiler's C library (cross-toolchain-base) says its glibc
    # in its own package's version.
    upstream=$(echo "$1" | sed 's/-.*//')
  fi
  echo "$linkage $component $upstream source $2 $3 package $package $1"
done
"$here/build_deps.sh" "$arch"
