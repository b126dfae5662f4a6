#!/bin/sh
# Prints the image's org.opencontainers.image.source label: IMAGE_SOURCE
# when given, else packaging/about's HOMEPAGE. Never the builder's git
# remote: a clone's origin may be a local path, an ssh address or a URL
# with a CI job's token in it, and it would change the image's digests from
# one clone to the next. The label is published in every image, so a given
# value must be an https:// URL with a host and without user information
# (no "name@" or "name:password@" before the host) and without blanks or
# control characters; any other is refused with one line, which never
# repeats the value (it may hold a token), and exit status 2.
#
# Usage: packaging/image/source_label.sh   (IMAGE_SOURCE from the environment)
set -eu
# The character classes below are the C locale's.
LC_ALL=C
export LC_ALL
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/packaging/about.sh"
if [ -z "${IMAGE_SOURCE:-}" ]; then
  echo "$HOMEPAGE"
  exit 0
fi
refuse() {
  echo "image: IMAGE_SOURCE $*: refused (the label is published in every image)" >&2
  exit 2
}
value=$IMAGE_SOURCE
case "$value" in
  *[![:graph:]]*) refuse "holds a blank or a control character" ;;
esac
# The authority is what follows "//" up to the path, query or fragment.
rest=${value#*://}
if [ "$rest" != "$value" ]; then
  authority=${rest%%[/?#]*}
  case "$authority" in *@*) refuse "carries user information (a name or token before @ in the host part)" ;; esac
fi
case "$value" in
  https://*) ;;
  *) refuse "is not an https:// URL" ;;
esac
[ -n "$authority" ] || refuse "names no host"
echo "$value"
