#!/bin/sh
# Prints a release artifact's bytes and, after them, the bytes of what it
# packs, unpacked: a tarball's tar, a Debian package's files and control
# data, an RPM's payload, an OCI archive's blobs with its compressed layers
# unpacked. For tests that look for a string that must not be anywhere in
# it (a token, a build path), which compression would otherwise hide.
#
# Usage: packaging/release/unpacked_bytes.sh FILE
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
file=$1
cat "$file"
case "$file" in
  *.tar.gz) gzip -dc "$file" ;;
  *.deb)
    dpkg-deb --fsys-tarfile "$file"
    dpkg-deb --ctrl-tarfile "$file"
    ;;
  *.rpm) rpm2cpio "$file" ;; # its payload, uncompressed
  *.tar)
    work=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-unpack-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    tar -C "$work" -xf "$file"
    find "$work" -type f | LC_ALL=C sort | while read -r f; do
      if gzip -t "$f" 2>/dev/null; then gzip -dc "$f"; else cat "$f"; fi
    done
    ;;
esac
