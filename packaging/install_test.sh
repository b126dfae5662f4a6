#!/bin/sh
# `cmake --install` into a scratch prefix puts each file in place, the unit
# names the installed binary, and systemd accepts the installed unit.
#   install_test.sh BUILD_DIR
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/test_lib.sh"
BUILD=$1
prefix="$scratch/prefix"

cmake --install "$BUILD" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$scratch/install.log")"

want="./bin/token-ready
./bin/tokenkeeper
./lib/systemd/system/tokenkeeper-reload@.path
./lib/systemd/system/tokenkeeper-reload@.service
./lib/systemd/system/tokenkeeper.service
./lib/systemd/system/tokenkeeper@.service
./lib/sysusers.d/tokenkeeper.conf
./share/doc/tokenkeeper/examples/tokenkeeper.env
./share/man/man8/token-ready.8.gz
./share/man/man8/tokenkeeper.8.gz"
got=$(cd "$prefix" && find . -type f | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed:
$got
want:
$want"
# shellcheck disable=SC2015 # fails unless all the tests hold, as meant
[ -x "$prefix/bin/tokenkeeper" ] && [ -x "$prefix/bin/token-ready" ] || fail "a program is not executable"

check_help "$prefix/bin/tokenkeeper"

unit="$prefix/lib/systemd/system/tokenkeeper.service"
template="$prefix/lib/systemd/system/tokenkeeper@.service"
for u in "$unit" "$template"; do
  grep -qx "ExecStart=$prefix/bin/tokenkeeper" "$u" ||
    fail "$(basename "$u") does not start the installed binary: $(grep ExecStart "$u")"
done
# The template differs from the unit only in its name, settings, token
# directory, user and group, and the view of /etc/tokenkeeper that hides the
# other instances' keys: the same sandbox.
diff "$unit" "$template" | grep '^[<>] [^#]' | grep -v -e '^. Description=' -e '^. RuntimeDirectory=' \
  -e '^. EnvironmentFile=' -e '^> Environment=OUT=/run/tokenkeeper-%i/token$' \
  -e '^< User=tokenkeeper$' -e '^< Group=tokenkeeper$' -e '^> User=tokenkeeper-%i$' -e '^> Group=tokenkeeper-%i$' \
  -e '^> TemporaryFileSystem=/etc/tokenkeeper:ro$' -e '^> BindReadOnlyPaths=-/etc/tokenkeeper/%i$' >"$scratch/template.diff" || true
[ ! -s "$scratch/template.diff" ] || fail "the template differs from the unit in: $(cat "$scratch/template.diff")"
grep -qx "EnvironmentFile=/etc/tokenkeeper/%i.env" "$template" || fail "the template reads no /etc/tokenkeeper/%i.env"
grep -qx "RuntimeDirectory=tokenkeeper-%i" "$template" || fail "the template's token is not in /run/tokenkeeper-%i"
cmp -s "$prefix/share/doc/tokenkeeper/examples/tokenkeeper.env" "$(dirname "$0")/systemd/tokenkeeper.env" ||
  fail "the installed example differs from packaging/systemd/tokenkeeper.env"
gzip -dc "$prefix/share/man/man8/tokenkeeper.8.gz" | cmp -s - "$(dirname "$0")/../doc/tokenkeeper.8" ||
  fail "the installed manual page differs from doc/tokenkeeper.8"

# verify needs ExecStart's binary and, for Documentation=man:, the page.
# An instance of the template is verified by the name it runs under.
cp "$template" "$scratch/tokenkeeper@a.service"
for u in "$unit" "$scratch/tokenkeeper@a.service"; do
  MANPATH="$prefix/share/man" systemd-analyze verify "$u" >"$scratch/verify.log" 2>&1 ||
    fail "systemd-analyze verify $(basename "$u"): $(cat "$scratch/verify.log")"
  MANPATH="$prefix/share/man" systemd-analyze security --offline=yes --threshold=11 "$u" >"$scratch/security.log" 2>&1 ||
    fail "$(basename "$u"): exposure above 1.1: $(tail -n 20 "$scratch/security.log")"
  tail -n 1 "$scratch/security.log"
done

# The path unit and its service, as the instance for a reader's unit.
cp "$prefix/lib/systemd/system/tokenkeeper-reload@.path" "$scratch/tokenkeeper-reload@vendor.service.path"
cp "$prefix/lib/systemd/system/tokenkeeper-reload@.service" "$scratch/tokenkeeper-reload@vendor.service.service"
MANPATH="$prefix/share/man" systemd-analyze verify "$scratch/tokenkeeper-reload@vendor.service.path" "$scratch/tokenkeeper-reload@vendor.service.service" \
  >"$scratch/verify.log" 2>&1 || fail "systemd-analyze verify tokenkeeper-reload@: $(cat "$scratch/verify.log")"
[ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify tokenkeeper-reload@ warns: $(cat "$scratch/verify.log")"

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
