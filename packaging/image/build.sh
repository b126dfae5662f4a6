#!/bin/sh
# Builds the multi-architecture container image localhost/tokenkeeper:VERSION
# from the lean builds with buildah (vfs storage, chroot isolation, no
# daemon, no registry): one image per ARCH=LEAN_BUILD pair, tagged
# IMAGE-ARCH, then an OCI image index IMAGE holding them all (buildah
# manifest). All of buildah's storage stays under OUT, so nothing outside
# the project changes. Writes OUT/oci, the index and its images as an OCI
# layout, and OUT/tokenkeeper-VERSION.oci.tar, the same as one OCI archive
# (the file the release ships, under the same name), its members
# sorted and their owners and times fixed; prints each layer's size.
#
# The images are FROM scratch and need no emulation to build: nothing runs
# in them. Every time stamp (the images' creation, their files, the label
# org.opencontainers.image.created) is SOURCE_DATE_EPOCH, by default the
# commit's time, so that two builds of one commit give the same image.
# The label org.opencontainers.image.source is IMAGE_SOURCE when given, an
# https:// URL without user information, else packaging/about's HOMEPAGE
# (source_label.sh); nothing comes from the builder's git configuration.
# The other texts come from packaging/about, the trust store from Debian's
# ca-certificates package (ca_store.sh; IMAGE_CA_VERSION picks its version,
# by default apt's candidate, and the label tokenkeeper.ca-certificates
# names it).
#
# Needs root (buildah's chroot and a private mount namespace).
#
# Usage: packaging/image/build.sh OUT ARCH=LEAN_BUILD [ARCH=LEAN_BUILD...]
#   e.g. packaging/image/build.sh build-image amd64=build-lean arm64=build-lean-arm64
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: build.sh OUT ARCH=LEAN_BUILD..." >&2; exit 2; }
out=$1
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)

. "$root/packaging/about.sh"
. "$root/packaging/lean/staged.sh"
version=$VERSION
image=${IMAGE:-localhost/tokenkeeper:$version}
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --no-show-signature --format=%ct)}"
revision=$(git -C "$root" rev-parse HEAD)
source_url=$("$here/source_label.sh")
echo "image: org.opencontainers.image.source=$source_url" >&2
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

buildah() { "$here/buildah.sh" "$out" "$@"; }

# Stages ARCH's root file system into CTX/rootfs from LEAN_BUILD's staged
# tree (packaging/lean/stage.sh): the two programs and the documentation
# with the licences.
stage() {
  arch=$1
  lean=$2
  ctx=$3
  staged=$(staged_tree image "$lean" "$arch")
  bin="$staged/bin/tokenkeeper"
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  "$root/packaging/lean/check_binary.sh" "$bin"
  "$root/packaging/lean/check_binary.sh" "$staged/bin/token-ready"

  rm -rf "$ctx"
  rootfs="$ctx/rootfs"
  doc="$rootfs/usr/share/doc/tokenkeeper"
  mkdir -p "$rootfs/usr/bin" "$rootfs/etc/ssl" "$doc"
  cp "$here/Containerfile" "$ctx/"
  cp "$bin" "$staged/bin/token-ready" "$rootfs/usr/bin/"
  for f in "$staged/share/doc/tokenkeeper"/*; do
    [ -d "$f" ] || cp "$f" "$doc/"
  done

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
  # Both from the ca-certificates package, made once for every image.
  cp -R "$out/ca-store" "$rootfs/etc/ssl/certs"
  for f in passwd group nsswitch.conf hosts; do cp "$here/etc/$f" "$rootfs/etc/$f"; done
  find "$rootfs" -type d -exec chmod 0755 {} +
  find "$rootfs" -type f -exec chmod 0644 {} +
  chmod 0755 "$rootfs/usr/bin/tokenkeeper" "$rootfs/usr/bin/token-ready" "$rootfs$(readlink -f "$interp")"
}

# The trust store, from Debian's ca-certificates package (IMAGE_CA_VERSION,
# by default apt's candidate), cached under .cache/image.
rm -rf "$out/ca-store"
# shellcheck disable=SC2086 # no version or one
ca_version=$("$here/ca_store.sh" "$root/.cache/image" "$out/ca-store" ${IMAGE_CA_VERSION:-})

# A list or image left under the name by an earlier build goes first.
buildah manifest rm "$image" >/dev/null 2>&1 || buildah rmi "$image" >/dev/null 2>&1 || true
buildah manifest create "$image" >&2
for pair in "$@"; do
  arch=${pair%%=*}
  lean=${pair#*=}
  case "$lean" in /*) ;; *) lean="$root/$lean" ;; esac
  ctx="$out/context-$arch"
  # arm64 is named with its variant (linux/arm64/v8), in its config and in
  # the index, as registries and runtimes match it.
  platform=linux/$arch
  [ "$arch" != arm64 ] || platform=linux/arm64/v8
  stage "$arch" "$lean" "$ctx"
  buildah bud --isolation chroot --timestamp "$SOURCE_DATE_EPOCH" --layers=false \
    --platform "$platform" \
    --label "org.opencontainers.image.title=$NAME" \
    --label "org.opencontainers.image.description=$SUMMARY" \
    --label "org.opencontainers.image.url=$HOMEPAGE" \
    --label "org.opencontainers.image.version=$version" \
    --label "org.opencontainers.image.revision=$revision" \
    --label "org.opencontainers.image.source=$source_url" \
    --label "org.opencontainers.image.licenses=$LICENSE" \
    --label "org.opencontainers.image.created=$created" \
    --label "tokenkeeper.ca-certificates=$ca_version" \
    --label "tokenkeeper.curl-source=$(awk '$2 == "libcurl" { print $6 }' "$ctx/rootfs/usr/share/doc/tokenkeeper/build-info")" \
    -f "$ctx/Containerfile" -t "$image-$arch" "$ctx" >&2
  buildah manifest add "$image" "$image-$arch" >&2
  du -sb "$ctx/rootfs" | awk -v a="$arch" '{ printf "image: %s root file system %d bytes uncompressed\n", a, $1 }' >&2
done

rm -rf "$out/oci"
buildah manifest push --quiet --all --format oci "$image" "oci:$out/oci:$image" >&2
archive="$out/tokenkeeper-$version.oci.tar"
# The layout as one tar, the same bytes for the same layout: members in
# byte order of their paths, modes 0755 and 0644 whatever the umask, owners
# 0:0 without names, every time the commit's; ustar, as every name is short
# (blobs/sha256/ and 64 hex digits) and a pax header would add times.
# Not skopeo's oci-archive: it stamps the clock's time and owners' names
# and compresses the layers afresh, so two runs differ.
find "$out/oci" -type d -exec chmod 0755 {} +
find "$out/oci" -type f -exec chmod 0644 {} +
(cd "$out/oci" && find . -mindepth 1 -printf '%P\n' | sort |
  tar --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -cf "$archive.tmp" -T -)
mv "$archive.tmp" "$archive"
"$here/layer_size.py" "$out/oci" >&2
echo "image: $archive (OCI archive of the index $image: $*)" >&2
echo "$image"
