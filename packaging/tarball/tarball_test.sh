#!/bin/sh
# Unpacks a release tarball with README's command into /usr/local (here a
# scratch prefix), which keeps the modes of the directories there: one folder named as the tarball, every member owned by
# root with the time of the others, the files in place, the units naming
# /usr/local/bin/tokenkeeper and passing systemd-analyze verify once their
# path is the scratch prefix's, the settings example, the licences beside them, token-ready
# built for the same architecture, and the binary running (an arm64 one on
# another machine under qemu).
#   tarball_test.sh TARBALL
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
TARBALL=$1
name=$(basename "$TARBALL" .tar.gz)
case "$name" in
  tokenkeeper-*-linux-amd64 | tokenkeeper-*-linux-arm64) ;;
  *) fail "$TARBALL is not tokenkeeper-VERSION-linux-ARCH.tar.gz" ;;
esac
arch=${name##*-}

listing=$(tar -tvzf "$TARBALL")
tops=$(tar -tzf "$TARBALL" | cut -d/ -f1 | sort -u)
[ "$tops" = "$name" ] || fail "members outside $name/: $tops"
owners=$(echo "$listing" | awk '{ print $2 }' | sort -u)
[ "$owners" = 0/0 ] || fail "members owned by $owners"
times=$(echo "$listing" | awk '{ print $4, $5 }' | sort -u | wc -l)
[ "$times" -eq 1 ] || fail "members with $times different times"

# README's install command, /usr/local being the scratch prefix, into a
# prefix whose bin/ is group-writable and setgid as a site may keep it: the
# unpacking must leave that directory's mode alone.
prefix="$scratch/usr-local"
mkdir -p "$prefix/bin"
chmod 2775 "$prefix/bin"
readme="$(dirname "$0")/../../README.md"
install=$(sed -n 's/^sudo \(tar -C \/usr\/local .*\)tokenkeeper-1\.0\.0-linux-amd64\.tar\.gz$/\1/p' "$readme")
[ -n "$install" ] || fail "README shows no tar command that installs into /usr/local"
# shellcheck disable=SC2086 # the command's words
set -- ${install#tar -C /usr/local }
tar -C "$prefix" "$@" "$TARBALL" || fail "README's command failed: tar -C $prefix $* $TARBALL"
[ "$(stat -c %a "$prefix/bin")" = 2775 ] || fail "README's command changed bin/ from 2775 to $(stat -c %a "$prefix/bin")"
doc="$prefix/share/doc/tokenkeeper"
for f in bin/tokenkeeper bin/token-ready share/man/man8/tokenkeeper.8.gz share/man/man8/token-ready.8.gz \
  lib/systemd/system/tokenkeeper.service lib/systemd/system/tokenkeeper@.service \
  lib/systemd/system/tokenkeeper-reload@.path lib/systemd/system/tokenkeeper-reload@.service \
  lib/sysusers.d/tokenkeeper.conf share/doc/tokenkeeper/examples/tokenkeeper.env \
  share/doc/tokenkeeper/LICENSE share/doc/tokenkeeper/build-info; do
  [ -f "$prefix/$f" ] || fail "$f is not in the tarball: $listing"
done
cmp -s "$doc/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "LICENSE differs from the project's"
# The licences of what the binary holds and loads, by Debian source package.
for source in curl openssl nghttp2 zlib gcc-12 glibc; do
  [ -s "$doc/copyright.$source" ] || fail "no licence of $source in share/doc/tokenkeeper: $(ls "$doc")"
done

for unit in "$prefix"/lib/systemd/system/tokenkeeper.service "$prefix"/lib/systemd/system/tokenkeeper@.service; do
  grep -qx "ExecStart=/usr/local/bin/tokenkeeper" "$unit" ||
    fail "$(basename "$unit") does not start /usr/local/bin/tokenkeeper: $(grep ExecStart "$unit")"
done
# An arm64 binary on another machine runs under qemu, through a wrapper
# that keeps argv[0]; systemd-analyze verify wants an executable it can
# run, which the wrapper is.
program="$prefix/bin/tokenkeeper"
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  program="$scratch/tokenkeeper"
  "$(dirname "$0")/../lean/qemu_wrapper.sh" "$prefix/bin/tokenkeeper" "$program"
fi
check_help "$program"
# The template is verified as an instance of it.
for pair in tokenkeeper.service:tokenkeeper.service tokenkeeper@.service:tokenkeeper@a.service; do
  sed "s|^ExecStart=/usr/local/bin/tokenkeeper\$|ExecStart=$program|" \
    "$prefix/lib/systemd/system/${pair%%:*}" >"$scratch/${pair#*:}"
  MANPATH="$prefix/share/man" systemd-analyze verify "$scratch/${pair#*:}" >"$scratch/verify.log" 2>&1 ||
    fail "systemd-analyze verify ${pair#*:}: $(cat "$scratch/verify.log")"
done
file "$prefix/bin/token-ready" | grep -q "$(file -b "$prefix/bin/tokenkeeper" | cut -d, -f2)" ||
  fail "bin/token-ready is not built for $arch: $(file -b "$prefix/bin/token-ready")"
echo "tarball $(basename "$TARBALL"): $(stat -c %s "$TARBALL") bytes, $(echo "$listing" | wc -l) members"
