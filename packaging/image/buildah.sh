#!/bin/sh
# Runs buildah with all of its state under OUT: storage, run root and
# temporary files. buildah also keeps a blob-info cache at a fixed path under
# /var/lib/containers; a private mount namespace with an empty /var/lib
# keeps that cache off the machine too.
# Usage: packaging/image/buildah.sh OUT BUILDAH-ARGS...
set -eu
# Absolute: buildah run changes directory before it uses its storage paths.
mkdir -p "$1/tmp"
out=$(cd "$1" && pwd)
shift
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation private sh -c '
  out=$1
  shift
  mount -t tmpfs -o size=64m,mode=0755 tokenkeeper-buildah /var/lib
  TMPDIR="$out/tmp" exec buildah --root "$out/storage" --runroot "$out/run" \
    --storage-driver vfs "$@"' sh "$out" "$@"
