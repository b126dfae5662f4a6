#!/bin/sh
# Puts the release artifacts into DIST (default dist), from builds already
# made (`make release` makes them first): for each architecture the tarball
# tokenkeeper-VERSION-linux-ARCH.tar.gz (tarball.sh) and the RPM (rpm.sh),
# the Debian package(s) that `make package` makes, the multi-arch image as
# one OCI archive, the release's build-info (build_record.sh: the commit,
# the inputs, every build dependency and its version), and SHA256SUMS over
# all of them; with SIGN_KEY the RPMs and the sums are signed and the key's
# public half is put beside them as KEYS (sign.sh). Every time stamp comes
# from SOURCE_DATE_EPOCH, by default the checked-out commit's, so that two
# runs from one commit give the same bytes.
#
# Fails, leaving DIST as it was, when a piece is missing: an architecture's
# lean build (LEAN_BUILD for amd64, LEAN_BUILD-ARCH for the others), the
# image archive (IMAGE_ARCHIVE, default IMAGE_BUILD/tokenkeeper-VERSION.oci.tar,
# IMAGE_BUILD defaulting to build-image) or one
# of the architectures in it.
#
# Usage: packaging/release/release.sh [DIST]
#   RELEASE_ARCHES (default "amd64 arm64"), LEAN_BUILD (default build-lean),
#   SIGN_KEY (a gpg key id; default none: no signature)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
dist=${1:-dist}
arches=${RELEASE_ARCHES:-amd64 arm64}
lean_build=${LEAN_BUILD:-build-lean}
: "${SOURCE_DATE_EPOCH:=$(git log -1 --no-show-signature --format=%ct)}"
export SOURCE_DATE_EPOCH
. "$root/packaging/about.sh"
version=$VERSION
image_archive=${IMAGE_ARCHIVE:-${IMAGE_BUILD:-build-image}/tokenkeeper-$version.oci.tar}
work=build-release

fail() {
  echo "release: $*" >&2
  exit 1
}

# Everything is checked before anything is made.
for arch in $arches; do
  lean=$lean_build
  [ "$arch" = amd64 ] || lean="$lean_build-$arch"
  [ -f "$lean/staged/bin/tokenkeeper" ] ||
    fail "no $arch lean build staged in $lean/ (make lean LEAN_ARCH=$arch): the release needs every architecture of: $arches"
done
[ -f "$image_archive" ] || fail "no image archive $image_archive (make image)"
# The platforms of the archive's images: those its image index names, or
# the lone image's own. skopeo reads the archive as runtimes do, unpacking
# it under $work rather than /var/tmp.
mkdir -p "$work/tmp"
inspect() { skopeo --tmpdir "$work/tmp" inspect --raw "$@" "oci-archive:$image_archive"; }
top=$(inspect) || fail "skopeo cannot read $image_archive as an OCI archive"
platforms=$(echo "$top" | jq -r '.manifests[]?.platform // empty | "\(.os)/\(.architecture)"')
[ -n "$platforms" ] || platforms=$(inspect --config | jq -r '"\(.os)/\(.architecture)"')
platforms=$(echo "$platforms" | sort -u | tr '\n' ' ')
for arch in $arches; do
  case " $platforms" in *" linux/$arch "*) ;; *) fail "$image_archive holds no linux/$arch image (it holds: $platforms)" ;; esac
done

rm -rf "$work" "$dist.tmp"
# A failure half way leaves no half-made release behind.
trap 'rm -rf "$dist.tmp"' EXIT
mkdir -p "$work" "$dist.tmp"
for arch in $arches; do
  lean=$lean_build
  [ "$arch" = amd64 ] || lean="$lean_build-$arch"
  packaging/tarball/tarball.sh "$lean" "$arch" "$dist.tmp" >/dev/null
  rpm=$(packaging/rpm/rpm.sh "$lean" "$arch" "$work/rpm-$arch")
  cp "$rpm" "$dist.tmp/"
done
debs=$(make -s --no-print-directory package | grep '\.deb$') || fail "make package made no .deb"
for deb in $debs; do cp "$deb" "$dist.tmp/"; done
cp "$image_archive" "$dist.tmp/tokenkeeper-$version.oci.tar"
pairs=""
for arch in $arches; do
  lean=$lean_build
  [ "$arch" = amd64 ] || lean="$lean_build-$arch"
  pairs="$pairs $arch=$lean"
done
# shellcheck disable=SC2086 # ARCH=DIR words
packaging/release/build_record.sh "$image_archive" $pairs >"$dist.tmp/build-info"

"$root/packaging/release/sign.sh" --rpms "$dist.tmp" || fail "cannot sign the RPMs"
(cd "$dist.tmp" && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort | xargs sha256sum) >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$dist.tmp/SHA256SUMS"
"$root/packaging/release/sign.sh" "$dist.tmp" || fail "cannot sign SHA256SUMS"
rm -rf "$dist"
mv "$dist.tmp" "$dist"
echo "release: $dist/ for $arches (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):" >&2
find "$dist" -maxdepth 1 -type f -printf '  %10s  %f\n' | LC_ALL=C sort -k 2 >&2
