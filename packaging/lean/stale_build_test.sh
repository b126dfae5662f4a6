#!/bin/sh
# A lean build whose build dependencies changed since it was made is made
# again from scratch, libcurl and the service alike; one whose did not is
# left as it is. Runs packaging/lean/build.sh three times on BUILD_DIR
# (default build-lean) for ARCH (default this machine's): once to have it
# up to date, once more, which must rebuild nothing, and once after the
# version of libssl-dev recorded in BUILD_DIR/build-deps and in the cached
# libcurl's key is changed, as an upgrade of the package (a security
# update) changes the installed one: dpkg gives the new headers the
# package's own times, older than the objects, so only the record can tell.
# That run must say what changed, and rebuild both; it leaves the build as
# a plain `make lean` would have.
#
# Usage: packaging/lean/stale_build_test.sh [BUILD_DIR [ARCH]]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=packaging/test_lib.sh
. "$here/../test_lib.sh"
root=$(cd "$here/../.." && pwd)
native=$(dpkg --print-architecture)
arch=${2:-$native}
default_build="build-lean"
[ "$arch" = "$native" ] || default_build=build-lean-$arch
build=${1:-$default_build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

lean_build() { "$here/build.sh" "$build" "$arch" >"$scratch/log" 2>&1 || fail "build.sh failed: $(tail -n 20 "$scratch/log")"; }

lean_build
curl_version=$(sed -n 's/^curl //p' "$build/build-deps")
prefix="$root/.cache/lean/$arch/curl-$curl_version"
[ -f "$prefix/.options" ] || fail "no cached libcurl at $prefix"
# Markers that survive only where nothing was rebuilt.
: >"$build/stale-test-marker"
: >"$prefix/stale-test-marker"

lean_build
! grep -q 'starting afresh' "$scratch/log" || fail "an unchanged build started afresh: $(cat "$scratch/log")"
! grep -q 'building libcurl' "$scratch/log" || fail "an unchanged build rebuilt libcurl: $(cat "$scratch/log")"
if [ ! -f "$build/stale-test-marker" ] || [ ! -f "$prefix/stale-test-marker" ]; then
  fail "an unchanged build removed its directory or libcurl's"
fi
echo "stale_build_test: nothing changed, nothing rebuilt"

package="libssl-dev:$arch"
grep -q "^build-dependency $package " "$build/build-deps" || fail "$build/build-deps records no $package"
sed -i "s/^build-dependency $package .*/build-dependency $package 0.0-earlier/" "$build/build-deps"
sed -i "s/build-dependency $package [^ ]*/build-dependency $package 0.0-earlier/" "$prefix/.options"
grep -q "$package 0.0-earlier" "$prefix/.options" || fail "libcurl's key in $prefix/.options records no $package"
lean_build
grep -q "^lean: the build dependencies changed since $build was configured; starting afresh" "$scratch/log" ||
  fail "the build went on with other dependencies than it was configured with: $(cat "$scratch/log")"
grep -q "^  < build-dependency $package 0.0-earlier" "$scratch/log" ||
  fail "the build did not say what changed: $(cat "$scratch/log")"
grep -q "^lean: building libcurl" "$scratch/log" || fail "libcurl was not rebuilt: $(cat "$scratch/log")"
[ ! -e "$build/stale-test-marker" ] || fail "$build was not made from scratch"
[ ! -e "$prefix/stale-test-marker" ] || fail "libcurl in $prefix was not made from scratch"
[ "$(sed 1d "$build/build-deps")" = "$("$here/build_deps.sh" "$arch")" ] ||
  fail "$build/build-deps does not record the installed versions"
echo "stale_build_test: a changed libssl-dev rebuilt libcurl and $build from scratch"
