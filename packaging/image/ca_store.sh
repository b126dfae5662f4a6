#!/bin/sh
# Makes the image's trust store in DEST (DEST/ca-certificates.crt and each
# certificate under its subject-hash name) from Debian's ca-certificates
# package alone: its Mozilla set, as a fresh install of the package selects
# it, with none of the build machine's own CAs. The package (VERSION, by
# default apt's candidate) is fetched once into CACHE and unpacked into a
# staging root, where its own update-ca-certificates makes the bundle and
# the hash links; so the same version gives the same bytes on every host.
# Prints the version on standard output.
#
# Usage: packaging/image/ca_store.sh CACHE DEST [VERSION]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
cache=$1
dest=$2
version=${3:-$(apt-cache policy ca-certificates | sed -n 's/^ *Candidate: //p')}
# shellcheck disable=SC2015 # fails unless all the tests hold, as meant
[ -n "$version" ] && [ "$version" != "(none)" ] ||
  { echo "ca-store: apt knows no ca-certificates package (run scripts/install-deps.sh image)" >&2; exit 1; }
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# dpkg's file name spells an epoch's colon as %3a; the package has none.
deb="$cache/ca-certificates_${version}_all.deb"
if [ ! -f "$deb" ]; then
  (cd "$cache" && apt-get download -o DPkg::Lock::Timeout=600 -o APT::Sandbox::User=root "ca-certificates=$version" >&2) ||
    { echo "ca-store: cannot fetch ca-certificates $version" >&2; exit 1; }
fi
[ -f "$deb" ] || { echo "ca-store: apt-get download made no $deb" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-ca-XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/root/etc/ssl/certs" "$work/empty"
: >"$work/certs.conf"
# --default selects every certificate the package ships, as its postinst
# does on a fresh install; the sort inside is the C locale's.
LC_ALL=C sh "$work/root/usr/sbin/update-ca-certificates" --default \
  --certsconf "$work/certs.conf" --certsdir "$work/root/usr/share/ca-certificates" \
  --localcertsdir "$work/empty" --hooksdir "$work/empty" \
  --etccertsdir "$work/root/etc/ssl/certs" >/dev/null

mkdir -p "$dest"
cp "$work/root/etc/ssl/certs/ca-certificates.crt" "$dest/ca-certificates.crt"
for link in "$work/root/etc/ssl/certs"/*; do
  case "${link##*/}" in
    [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].[0-9]*)
      cp "$(readlink -f "$link")" "$dest/${link##*/}" ;;
  esac
done
echo "$version"
