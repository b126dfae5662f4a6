#!/bin/sh
# Lists what the lean binary for ARCH is made of, one component a line:
#
#   LINKAGE COMPONENT PACKAGE FILE
#
# LINKAGE is "static" (linked into the binary) or "shared" (loaded at run
# time from the system, or from the image, which carries these files).
# PACKAGE is the Debian binary package, as PACKAGE:ARCH where it is one of
# an architecture, that holds FILE, the file the build links or loads; for
# libcurl, which the build compiles itself from Debian's curl source
# package, PACKAGE is "source:curl" and FILE that source's directory.
# build_info.sh and licenses.sh read this list, so both name the same
# packages. Fails when a file is missing or belongs to no package.
#
# Usage: packaging/lean/components.sh ARCH
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cxx=$triplet-g++
command -v "$cxx" >/dev/null || { echo "components: no $cxx (install-deps.sh lean or cross)" >&2; exit 1; }

src_dir="$root/.cache/lean/src/curl"
[ -f "$src_dir/.unpacked" ] || { echo "components: no curl source in $src_dir (make lean)" >&2; exit 1; }

# The compiler's own runtime files, as it resolves them for this target.
runtime() { realpath -s "$("$cxx" -print-file-name="$1")"; }

package_of() {
  owner=$(dpkg-query -S "$1" 2>/dev/null | head -n 1) ||
    { echo "components: $1 belongs to no installed package" >&2; exit 1; }
  owner=${owner%%: *}
  # A package of one architecture is named with it; dpkg -S names the
  # architecture only when several are installed.
  case "$owner" in
    *:*) ;;
    *) [ "$(dpkg-query -W -f='${Architecture}' "$owner")" = all ] || owner="$owner:$arch" ;;
  esac
  echo "$owner"
}

line() {
  [ -e "$3" ] || { echo "components: no $3" >&2; exit 1; }
  echo "$1 $2 $(package_of "$3") $3"
}

echo "static libcurl source:curl $(cat "$src_dir/.unpacked")"
line static openssl "/usr/lib/$triplet/libssl.a"
line static nghttp2 "/usr/lib/$triplet/libnghttp2.a"
line static zlib "/usr/lib/$triplet/libz.a"
line static libstdc++ "$(runtime libstdc++.a)"
line static libgcc "$(runtime libgcc.a)"
line static libc_nonshared "$(runtime libc_nonshared.a)"
line shared glibc "/lib/$triplet/libc.so.6"
line shared libgcc_s "/lib/$triplet/libgcc_s.so.1"
