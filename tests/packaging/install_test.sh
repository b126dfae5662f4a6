#!/bin/sh
# `cmake --install` into a scratch prefix puts each file in place, the unit
# names the installed binary, and systemd accepts the installed unit.
#   install_test.sh BUILD_DIR
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
BUILD=$1
prefix="$scratch/prefix"

cmake --install "$BUILD" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$scratch/install.log")"

for f in bin/tokenkeeper share/man/man8/tokenkeeper.8.gz \
  lib/systemd/system/tokenkeeper.service lib/sysusers.d/tokenkeeper.conf; do
  [ -f "$prefix/$f" ] || fail "$f not installed; installed: $(cd "$prefix" && find . -type f)"
done
[ -x "$prefix/bin/tokenkeeper" ] || fail "bin/tokenkeeper is not executable"
extra=$(cd "$prefix" && find . -type f | grep -v -e '^./bin/tokenkeeper$' -e '^./share/man/man8/tokenkeeper.8.gz$' \
  -e '^./lib/systemd/system/tokenkeeper.service$' -e '^./lib/sysusers.d/tokenkeeper.conf$' || true)
[ -z "$extra" ] || fail "unexpected files installed: $extra"

check_help "$prefix/bin/tokenkeeper"

unit="$prefix/lib/systemd/system/tokenkeeper.service"
grep -qx "ExecStart=$prefix/bin/tokenkeeper" "$unit" ||
  fail "the unit does not start the installed binary: $(grep ExecStart "$unit")"
gzip -dc "$prefix/share/man/man8/tokenkeeper.8.gz" | cmp -s - "$(dirname "$0")/../../doc/tokenkeeper.8" ||
  fail "the installed manual page differs from doc/tokenkeeper.8"

# verify needs ExecStart's binary and, for Documentation=man:, the page.
MANPATH="$prefix/share/man" systemd-analyze verify "$unit" >"$scratch/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
MANPATH="$prefix/share/man" systemd-analyze security --offline=yes --threshold=11 "$unit" >"$scratch/security.log" 2>&1 ||
  fail "exposure above 1.1: $(tail -n 20 "$scratch/security.log")"
tail -n 1 "$scratch/security.log"

# The sysusers entry makes the user that the unit runs as.
mkdir "$scratch/root" "$scratch/root/etc"
systemd-sysusers --root="$scratch/root" "$prefix/lib/sysusers.d/tokenkeeper.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers rejects the entry"
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
grep -q "^$user:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$" "$scratch/root/etc/passwd" ||
  fail "no system user $user: $(cat "$scratch/root/etc/passwd")"
grep -q "^$group:x:" "$scratch/root/etc/group" || fail "no group $group"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
file "$prefix/bin/tokenkeeper" | grep -q ', stripped' || fail "--strip left the binary unstripped"
echo "installed: $(find "$prefix" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s }") bytes in files"
