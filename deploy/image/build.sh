#!/bin/sh
# Builds the container image localhost/tokenkeeper:1.0.0 from the lean binary
# with buildah (vfs storage, chroot isolation, no daemon, no registry). All
# of buildah's storage stays under OUT (default build-image), so nothing
# outside the project changes. Also writes OUT/oci, the image as an OCI
# layout, and prints its size uncompressed and as a gzip layer.
#
# Usage: deploy/image/build.sh [LEAN_BINARY [OUT]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build-lean/src/main/tokenkeeper}
out=${2:-$root/build-image}
image=${IMAGE:-localhost/tokenkeeper:1.0.0}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$root/scripts/lean/check_binary.sh" "$bin"
info=$(dirname "$bin")/../../build-info
[ -f "$info" ] || { echo "image: no $info: build with make lean" >&2; exit 1; }

ctx="$out/context"
rm -rf "$ctx"
mkdir -p "$ctx/rootfs/usr/bin" "$ctx/rootfs/etc/ssl/certs" "$ctx/rootfs/usr/share/doc/tokenkeeper"
rootfs="$ctx/rootfs"
cp "$here/Containerfile" "$ctx/"
strip --strip-all -o "$rootfs/usr/bin/tokenkeeper" "$bin"
# The startup probe's program, against the same glibc.
cc -O2 -Wall -Wextra -Werror -s -o "$rootfs/usr/bin/token-ready" "$here/token_ready.c"
"$root/scripts/lean/check_binary.sh" "$rootfs/usr/bin/token-ready"
cp "$info" "$rootfs/usr/share/doc/tokenkeeper/build-info"

# glibc's files, where the binary's loader looks for them. On a merged-/usr
# system /lib and /lib64 are links into /usr; the image keeps them so.
for top in /lib /lib64; do
  if [ -L "$top" ]; then
    mkdir -p "$rootfs$(readlink -f "$top")"
    ln -s "$(readlink "$top")" "$rootfs$top"
  fi
done
for lib in $(ldd "$bin" | awk '/=>/ { print $3; next } /^\t\// { print $1 }'); do
  real=$(readlink -f "$lib")
  mkdir -p "$rootfs$(dirname "$real")"
  cp "$real" "$rootfs$real"
  if [ ! -e "$rootfs$lib" ]; then
    mkdir -p "$rootfs$(dirname "$lib")"
    ln -s "$real" "$rootfs$lib"
  fi
done

# The trust store twice over, as Debian has it: the bundle, for programs
# that read only a bundle, and each certificate under its subject-hash name
# (the hashed directory's entries, as files), from which the service loads
# only the certificates a chain needs instead of holding the whole bundle
# in memory between mints (about 0.85 MiB less per container).
cp "$(readlink -f /etc/ssl/certs/ca-certificates.crt)" "$rootfs/etc/ssl/certs/ca-certificates.crt"
for link in /etc/ssl/certs/*; do
  case "${link##*/}" in
    [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].[0-9]*)
      cp "$(readlink -f "$link")" "$rootfs/etc/ssl/certs/${link##*/}" ;;
  esac
done
for f in passwd group nsswitch.conf hosts; do cp "$here/etc/$f" "$rootfs/etc/$f"; done
find "$rootfs" -type d -exec chmod 0755 {} +
find "$rootfs" -type f -exec chmod 0644 {} +
chmod 0755 "$rootfs/usr/bin/tokenkeeper" "$rootfs/usr/bin/token-ready" "$rootfs$(readlink -f "$(ldd "$bin" | awk '/^\t\// { print $1 }')")"

buildah() { "$here/buildah.sh" "$out" "$@"; }
buildah bud --isolation chroot --timestamp 0 --layers=false \
  --label "org.opencontainers.image.title=tokenkeeper" \
  --label "tokenkeeper.curl-source=$(awk '$2 == "libcurl" { print $5 }' "$info")" \
  -f "$ctx/Containerfile" -t "$image" "$ctx" >&2

rm -rf "$out/oci"
buildah push --quiet "$image" "oci:$out/oci:$image" >&2
du -sb "$rootfs" | awk '{ printf "image: root file system %d bytes uncompressed\n", $1 }' >&2
"$here/layer_size.py" "$out/oci" >&2
echo "$image"
