#!/bin/sh
# Copies into DEST_DIR the licences of everything the lean binary for ARCH
# holds or loads (components.sh): the Debian copyright file of each exact
# package used, named by its Debian source package as build-info names it:
# copyright.curl (from the curl source that the build compiled),
# copyright.openssl, copyright.nghttp2, copyright.zlib, copyright.gcc-12
# (libstdc++, libgcc, libgcc_s), copyright.glibc; for a cross build also
# copyright.gcc-12-cross and copyright.cross-toolchain-base, whose
# packages hold the cross compiler's libstdc++, libgcc and libc_nonshared.
# Each file is copied as it is, mode 0644; nothing else is written, so two
# runs give the same files.
#
# Usage: packaging/lean/licenses.sh DEST_DIR ARCH
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
arch=$2
mkdir -p "$dest"

"$here/components.sh" "$arch" | while read -r _ component package file; do
  if [ "$package" = source:curl ]; then
    source=curl
    copyright="$file/debian/copyright"
  else
    source=$(dpkg-query -W -f='${source:Package}' "$package")
    # A doc directory may be a link to its source's base package's.
    copyright=$(readlink -f "/usr/share/doc/${package%%:*}/copyright" || true)
  fi
  [ -f "$copyright" ] || { echo "licenses: no copyright file for $component ($package)" >&2; exit 1; }
  target="$dest/copyright.$source"
  if [ -f "$target" ] && ! cmp -s "$copyright" "$target"; then
    echo "licenses: two copyright files for source $source" >&2
    exit 1
  fi
  cp "$copyright" "$target"
  chmod 0644 "$target"
done
