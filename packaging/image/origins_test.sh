#!/bin/sh
# The image takes nothing from the builder's git remote: builds it from
# three clones of the checked-out commit, whose origins are a local path
# (file://), an ssh-style address and an https URL carrying a CI job's
# token, each from the same lean builds, and fails unless the three
# archives are the same bytes (and the same as OUT/tokenkeeper-VERSION.oci.tar, which
# `make image` built from this checkout, when the working tree is the
# commit) and unless the token appears nowhere: not in any build's output,
# not in any blob of the archives, compressed layers unpacked
# (packaging/release/unpacked_bytes.sh).
#
# Everything stays under OUT/origins. Needs root, as the image build does.
#
# Usage: packaging/image/origins_test.sh OUT ARCH=LEAN_BUILD...   (as build.sh)
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. "$root/packaging/about.sh"
archive_name=tokenkeeper-$VERSION.oci.tar
[ $# -ge 2 ] || { echo "usage: origins_test.sh OUT ARCH=LEAN_BUILD..." >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
fail() {
  echo "origins-test: FAIL: $*" >&2
  exit 1
}
# The lean builds, absolute, for builds run from inside the clones.
pairs=""
for pair in "$@"; do
  lean=${pair#*=}
  case "$lean" in /*) ;; *) lean="$root/$lean" ;; esac
  pairs="$pairs ${pair%%=*}=$lean"
done
secret=glcbt-64ORIGINTOKEN0b7d91f3aa
head=$(git rev-parse HEAD)
work="$out/origins"
rm -rf "$work"
mkdir -p "$work"

names="file ssh token"
for name in $names; do
  case "$name" in
    file) origin="file://$root" ;;
    ssh) origin="git@git.example.org:team/tokenkeeper.git" ;;
    token) origin="https://gitlab-ci-token:$secret@git.example.org/team/tokenkeeper.git" ;;
  esac
  clone="$work/$name/clone"
  # The builder's own git settings stay out of the clone.
  GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git clone --quiet --no-hardlinks "$root" "$clone"
  GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$clone" checkout --quiet --detach "$head"
  git -C "$clone" remote set-url origin "$origin"
  # The trust store's package, fetched once by the checkout's build.
  [ ! -d "$root/.cache/image" ] || { mkdir -p "$clone/.cache" && cp -R "$root/.cache/image" "$clone/.cache/"; }
  # shellcheck disable=SC2086 # one word a pair
  (cd "$clone" && env -u IMAGE_SOURCE packaging/image/build.sh "$work/$name/image" $pairs) \
    >"$work/$name/build.log" 2>&1 || fail "the image build in the clone with origin $name failed: $(tail -n 20 "$work/$name/build.log")"
done

# The secret in the clone's configuration is what must not leak.
grep -q "$secret" "$work/token/clone/.git/config" || fail "the token clone's origin holds no token"
for name in $names; do
  ! grep -q "$secret" "$work/$name/build.log" || fail "the build with origin $name printed the origin's token"
  archive="$work/$name/image/$archive_name"
  "$root/packaging/release/unpacked_bytes.sh" "$archive" | { ! grep -aq "$secret"; } || fail "the archive built with origin $name holds the origin's token"
  cmp -s "$work/file/image/$archive_name" "$archive" ||
    fail "the archives built with origins file and $name differ"
done
label=$(grep '^image: org.opencontainers.image.source=' "$work/token/build.log")
if [ -z "$(git status --porcelain --untracked-files=no)" ]; then
  cmp -s "$out/$archive_name" "$work/file/image/$archive_name" ||
    fail "the clones' archive differs from $out/$archive_name, built from this checkout"
  also=", the same as $out/$archive_name"
else
  also=" (not compared with $out/$archive_name: the working tree differs from the commit the clones hold)"
fi
echo "origins-test: origins file://, ssh-style and https with a token: the same archive, $(sha256sum <"$archive" | cut -c1-16)..., token nowhere$also; ${label#image: }"
rm -rf "$work"
