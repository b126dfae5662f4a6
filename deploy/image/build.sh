#!/bin/sh
# Builds the multi-architecture container image localhost/tokenkeeper:VERSION
# from the lean builds with buildah (vfs storage, chroot isolation, no
# daemon, no registry): one image per ARCH=LEAN_BUILD pair, tagged
# IMAGE-ARCH, then an OCI image index IMAGE holding them all (buildah
# manifest). All of buildah's storage stays under OUT, so nothing outside
# the project changes. Writes OUT/oci, the index and its images as an OCI
# layout, and OUT/tokenkeeper.tar, the same as one OCI archive, its members
# sorted and their owners and times fixed; prints each layer's size.
#
# The images are FROM scratch and need no emulation to build: nothing runs
# in them. Every time stamp (the images' creation, their files, the label
# org.opencontainers.image.created) is SOURCE_DATE_EPOCH, by default the
# commit's time, so that two builds of one commit give the same image.
# IMAGE_SOURCE sets the label org.opencontainers.image.source (default: the
# URL of the git remote "origin" when it is one, else "unknown").
#
# Needs root (buildah's chroot and a private mount namespace).
#
# Usage: deploy/image/build.sh OUT ARCH=LEAN_BUILD [ARCH=LEAN_BUILD...]
#   e.g. deploy/image/build.sh build-image amd64=build-lean arm64=build-lean-arm64
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: build.sh OUT ARCH=LEAN_BUILD..." >&2; exit 2; }
out=$1
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^project(tokenkeeper VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
image=${IMAGE:-localhost/tokenkeeper:$version}
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
revision=$(git -C "$root" rev-parse HEAD)
# A clone of a local directory has a path for its origin: no URL to give.
origin=$(git -C "$root" config --get remote.origin.url || true)
case "$origin" in *://* | *@*:*) ;; *) origin=unknown ;; esac
source_url=${IMAGE_SOURCE:-$origin}
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

buildah() { "$here/buildah.sh" "$out" "$@"; }

# Stages ARCH's root file system from LEAN_BUILD into CTX/rootfs.
stage() {
  arch=$1
  lean=$2
  ctx=$3
  bin="$lean/src/main/tokenkeeper"
  info="$lean/build-info"
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  [ -f "$info" ] || { echo "image: no $info: build with make lean LEAN_ARCH=$arch" >&2; exit 1; }
  grep -q "^tokenkeeper .* lean $arch\$" "$info" ||
    { echo "image: $lean is not a lean build for $arch ($(head -n 1 "$info"))" >&2; exit 1; }
  "$root/scripts/lean/check_binary.sh" "$bin"

  rm -rf "$ctx"
  rootfs="$ctx/rootfs"
  doc="$rootfs/usr/share/doc/tokenkeeper"
  mkdir -p "$rootfs/usr/bin" "$rootfs/etc/ssl/certs" "$doc"
  cp "$here/Containerfile" "$ctx/"
  "$triplet-strip" --strip-all -o "$rootfs/usr/bin/tokenkeeper" "$bin"
  # The startup probe's program, against the same glibc.
  "$triplet-gcc" -O2 -Wall -Wextra -Werror -s -o "$rootfs/usr/bin/token-ready" "$here/token_ready.c"
  "$root/scripts/lean/check_binary.sh" "$rootfs/usr/bin/token-ready"
  cp "$info" "$doc/build-info"
  [ ! -f "$root/LICENSE" ] || cp "$root/LICENSE" "$doc/LICENSE"
  "$root/scripts/lean/licenses.sh" "$doc" "$arch"

  # glibc's loader and the libraries the binary names, from Debian's
  # libc6:ARCH and libgcc-s1:ARCH, where the loader looks for them. On a
  # merged-/usr system /lib (and /lib64) are links into /usr; the image
  # keeps them so.
  interp=$(readelf -l "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -n "$interp" ] || { echo "image: $bin names no loader" >&2; exit 1; }
  tops=/lib
  case "$interp" in /lib64/*) tops="/lib /lib64" ;; esac
  for top in $tops; do
    if [ -L "$top" ]; then
      mkdir -p "$rootfs$(readlink -f "$top")"
      ln -s "$(readlink "$top")" "$rootfs$top"
    fi
  done
  libs="$interp"
  for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }'); do
    case "$lib" in ld-linux*) ;; *) libs="$libs /lib/$triplet/$lib" ;; esac
  done
  for lib in $libs; do
    real=$(readlink -f "$lib")
    [ -f "$real" ] || { echo "image: no $lib for $arch" >&2; exit 1; }
    mkdir -p "$rootfs$(dirname "$real")"
    cp "$real" "$rootfs$real"
    if [ ! -e "$rootfs$lib" ]; then
      mkdir -p "$rootfs$(dirname "$lib")"
      ln -s "$real" "$rootfs$lib"
    fi
  done

  # The trust store twice over, as Debian has it: the bundle, for programs
  # that read only a bundle, and each certificate under its subject-hash
  # name (the hashed directory's entries, as files), from which the service
  # loads only the certificates a chain needs instead of holding the whole
  # bundle in memory between mints (about 0.85 MiB less per container).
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
  chmod 0755 "$rootfs/usr/bin/tokenkeeper" "$rootfs/usr/bin/token-ready" "$rootfs$(readlink -f "$interp")"
}

# A list or image left under the name by an earlier build goes first.
buildah manifest rm "$image" >/dev/null 2>&1 || buildah rmi "$image" >/dev/null 2>&1 || true
buildah manifest create "$image" >&2
for pair in "$@"; do
  arch=${pair%%=*}
  lean=${pair#*=}
  case "$lean" in /*) ;; *) lean="$root/$lean" ;; esac
  ctx="$out/context-$arch"
  stage "$arch" "$lean" "$ctx"
  buildah bud --isolation chroot --timestamp "$SOURCE_DATE_EPOCH" --layers=false \
    --platform "linux/$arch" \
    --label "org.opencontainers.image.title=tokenkeeper" \
    --label "org.opencontainers.image.version=$version" \
    --label "org.opencontainers.image.revision=$revision" \
    --label "org.opencontainers.image.source=$source_url" \
    --label "org.opencontainers.image.licenses=Apache-2.0" \
    --label "org.opencontainers.image.created=$created" \
    --label "tokenkeeper.curl-source=$(awk '$2 == "libcurl" { print $6 }' "$ctx/rootfs/usr/share/doc/tokenkeeper/build-info")" \
    -f "$ctx/Containerfile" -t "$image-$arch" "$ctx" >&2
  buildah manifest add "$image" "$image-$arch" >&2
  du -sb "$ctx/rootfs" | awk -v a="$arch" '{ printf "image: %s root file system %d bytes uncompressed\n", a, $1 }' >&2
done

rm -rf "$out/oci"
buildah manifest push --quiet --all --format oci "$image" "oci:$out/oci:$image" >&2
"$here/oci_archive.py" "$out/oci" "$out/tokenkeeper.tar" "$SOURCE_DATE_EPOCH"
"$here/layer_size.py" "$out/oci" >&2
echo "image: $out/tokenkeeper.tar (OCI archive of the index $image: $*)" >&2
echo "$image"
