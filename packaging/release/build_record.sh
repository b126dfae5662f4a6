#!/bin/sh
# Prints the release's build-info, which release.sh ships beside SHA256SUMS
# (and which the sums cover): what the release was made from and with, so
# that it can be made again, byte for byte, later (doc/packaging.md says
# how; check_record.sh checks a machine against it and gives the inputs).
# First the inputs, one line each:
#
#   tokenkeeper VERSION release
#   commit COMMIT                      the commit built
#   source-date-epoch SECONDS          every time stamp inside
#   curl-source DEBIAN-VERSION         curl's source package (CURL_SOURCE_VERSION)
#   ca-certificates DEBIAN-VERSION     the image's trust store (IMAGE_CA_VERSION)
#
# then, after an empty line each: every architecture's lean build-info
# (build_info.sh: the components linked in and the build dependencies with
# their versions), the Debian package's build dependencies and the tools
# that made the rest, each as "build-dependency PACKAGE:ARCH VERSION".
#
# Usage: packaging/release/build_record.sh IMAGE_ARCHIVE ARCH=LEAN_BUILD...
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. "$root/packaging/about.sh"
archive=$1
shift
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export LC_ALL=C

first=${1#*=}
ca_version=$(python3 - "$archive" <<'PY'
import json, sys, tarfile
with tarfile.open(sys.argv[1]) as a:
    def blob(digest):
        return json.load(a.extractfile("blobs/sha256/" + digest.split(":", 1)[1]))
    d = json.load(a.extractfile("index.json"))["manifests"][0]
    while "manifests" in (m := blob(d["digest"])):
        d = m["manifests"][0]
    print(blob(m["config"]["digest"])["config"]["Labels"]["tokenkeeper.ca-certificates"])
PY
)
echo "tokenkeeper $VERSION release"
echo "commit $(git rev-parse HEAD)"
echo "source-date-epoch $SOURCE_DATE_EPOCH"
echo "curl-source $(awk '$2 == "libcurl" { print $6 }' "$first/build-info")"
echo "ca-certificates $ca_version"
for pair in "$@"; do
  echo
  cat "${pair#*=}/build-info"
done

# The Debian package's Build-Depends and build-essential's compiler, as
# installed; then what makes the tarballs, the RPMs and the image.
native=$(dpkg --print-architecture)
deps=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' packaging/deb/debian/control.in |
  sed 's/^Build-Depends://; /^[A-Z]/d; s/([^)]*)//g; s/,/\n/g' | tr -d ' ' | grep -v '^dh-sequence-' | sed 's/^debhelper-compat$/debhelper/' | grep .)
echo
echo "tokenkeeper $VERSION deb $native"
# installed() PACKAGE...: their lines, for this machine's architecture (a
# name alone also matches the other architectures' copies).
installed() {
  lines=$(dpkg-query -W -f='build-dependency ${Package}:${Architecture} ${Version}\n' "$@")
  printf '%s\n' "$lines" | awk -v native="$native" '$2 ~ ":(" native "|all)$"' | sort -u
}
# shellcheck disable=SC2086 # one package a word
installed $deps dpkg-dev gcc-12 g++-12 libc6-dev binutils
echo
echo "tokenkeeper $VERSION tools"
installed rpm buildah tar gzip
