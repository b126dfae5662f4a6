#!/bin/sh
# Fetches and unpacks a Debian source package (with Debian's patches applied)
# into CACHE/src/PACKAGE, through a private apt configuration under CACHE/apt:
# its own sources list of deb-src entries derived from this machine's Debian
# sources, its own lists, cache and lock. The machine's apt configuration and
# state stay untouched. Once unpacked, a later run fetches nothing, unless
# VERSION is given and the cached source is another version.
#
# Usage: fetch_source.sh CACHE PACKAGE [VERSION]
#   VERSION: the Debian version to fetch (PACKAGE=VERSION, which the
#   configured sources must still serve); default the sources' current one.
# Prints the unpacked source directory on standard output.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
cache=$1
package=$2
version=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

dest="$cache/src/$package"
if [ -f "$dest/.unpacked" ]; then
  dir=$(cat "$dest/.unpacked")
  if [ -z "$version" ] || [ "$(cd "$dir" && dpkg-parsechangelog -S Version)" = "$version" ]; then
    echo "$dir"
    exit 0
  fi
fi

apt="$cache/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" \
  "$apt/preferences.d" "$apt/state"
"$here/debian_src_sources.py" >"$apt/sources.list"
: >"$apt/state/status"

# Downloads run as the calling user: the cache belongs to it, and apt's
# _apt sandbox user may not be able to write there.
user=$(id -un)
set -- -o "Dir::Etc::SourceList=$apt/sources.list" \
  -o "Dir::Etc::SourceParts=$apt/sources.list.d" \
  -o "Dir::Etc::Preferences=$apt/preferences" \
  -o "Dir::Etc::PreferencesParts=$apt/preferences.d" \
  -o "Dir::State=$apt/state" \
  -o "Dir::State::Lists=$apt/lists" \
  -o "Dir::State::status=$apt/state/status" \
  -o "Dir::Cache=$apt/cache" \
  -o "Debug::NoLocking=0" \
  -o "APT::Sandbox::User=$user" \
  -o "Acquire::Languages=none" \
  -o "APT::Get::List-Cleanup=0"

echo "fetch_source: apt-get update (private lists in $apt)" >&2
apt-get "$@" -q update >&2
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
wanted=$package${version:+=$version}
echo "fetch_source: apt-get source $wanted" >&2
(cd "$dest.tmp" && apt-get "$@" -q source "$wanted" >&2) ||
  { echo "fetch_source: the configured Debian sources do not serve $wanted" >&2; exit 1; }

# apt-get source leaves PACKAGE-UPSTREAMVERSION/ beside the .dsc and tarballs.
dir=$(find "$dest.tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$dir" ] || { echo "fetch_source: apt-get source left no directory" >&2; exit 1; }
rm -rf "$dest"
mv "$dest.tmp" "$dest"
dir="$dest/$(basename "$dir")"
echo "$dir" >"$dest/.unpacked"
echo "$dir"
