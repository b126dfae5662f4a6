#!/bin/sh
# Builds the Debian package, checks its metadata and contents and lintian's
# verdict, installs it with dpkg into a scratch root (its postinst included,
# which makes the service's user there), runs the installed binary, and
# removes and purges it there: the operator's files and the user stay.
# The unit's start, restart and stop by the maintainer scripts are tested
# under a real systemd (packaging/systemd/nspawn_test.sh).
#   package_test.sh SOURCE_DIR WORK_DIR
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
SRC=$1
WORK=$2
root=$SRC
. "$SRC/packaging/about.sh"

deb=$("$SRC/packaging/deb/package.sh" "$WORK" 2>"$scratch/build.log") || fail "package build: $(tail -n 30 "$scratch/build.log")"
[ -f "$deb" ] || fail "no package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tokenkeeper ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), the project is at $VERSION"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
# The texts come from packaging/about.
[ "$(field Maintainer)" = "$MAINTAINER" ] || fail "Maintainer: $(field Maintainer)"
case "$MAINTAINER" in *@localhost* | *@example.* | *"<>"*) fail "a bogus maintainer address: $MAINTAINER" ;; esac
[ "$(field Homepage)" = "$HOMEPAGE" ] || fail "Homepage: $(field Homepage)"
[ "$(field Description | head -n 1)" = "$SUMMARY" ] || fail "Description: $(field Description)"
long=$(field Description | sed -n '2,$p' | sed '/^ \.$/q' | sed '/^ \.$/d; s/^ //' | tr '\n' ' ' | sed 's/ $//')
[ "$long" = "$DESCRIPTION" ] || fail "Description does not begin with packaging/about's: $(field Description)"

# Lintian: no error and no warning (informational tags may stay); its
# temporary files (it leaves some) in the scratch directory.
TMPDIR="$scratch" lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian: $(cat "$scratch/lintian.log")"
! grep -q '^[EW]: ' "$scratch/lintian.log" || fail "lintian: $(cat "$scratch/lintian.log")"

# Depends comes from the binary: every library it links belongs to a
# package that Depends names.
depends=$(field Depends)
dpkg-deb -x "$deb" "$scratch/unpacked"
libs=$(objdump -p "$scratch/unpacked/usr/bin/tokenkeeper" | sed -n 's/^ *NEEDED *//p')
[ -n "$libs" ] || fail "the packaged binary links no library"
bin="$scratch/unpacked/usr/bin/tokenkeeper"
for lib in $libs; do
  path=$(ldd "$bin" | awk -v lib="$lib" '$1 == lib { print $3 }')
  [ -n "$path" ] || fail "ldd does not find $lib"
  # dpkg knows a file by the path its package ships, which may be the
  # link's or the target's, with or without /usr.
  owner=""
  real=$(readlink -f "$path")
  for p in "$path" "/usr$path" "$real" "${real#/usr}"; do
    owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -z "$owner" ] || break
  done
  [ -n "$owner" ] || fail "no package owns $path"
  echo "$depends" | tr ',' '\n' | grep -q "^ *$owner\( \|\$\)" ||
    fail "$lib comes from $owner, which Depends ($depends) does not name"
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
for entry in \
  "-rwxr-xr-x root/root ./usr/bin/tokenkeeper" \
  "-rwxr-xr-x root/root ./usr/bin/token-ready" \
  "-rw-r--r-- root/root ./lib/systemd/system/tokenkeeper.service" \
  "-rw-r--r-- root/root ./lib/systemd/system/tokenkeeper@.service" \
  "-rw-r--r-- root/root ./lib/systemd/system/tokenkeeper-reload@.path" \
  "-rw-r--r-- root/root ./lib/systemd/system/tokenkeeper-reload@.service" \
  "-rw-r--r-- root/root ./usr/share/doc/tokenkeeper/examples/tokenkeeper.env" \
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/tokenkeeper.conf" \
  "-rw-r--r-- root/root ./usr/share/man/man8/tokenkeeper.8.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man8/token-ready.8.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/tokenkeeper/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/tokenkeeper/changelog.gz"; do
  echo "$contents" | grep -qxF -- "$entry" || fail "missing $entry; contents:
$contents"
done
file "$scratch/unpacked/usr/bin/tokenkeeper" | grep -q ', stripped' || fail "the binary is not stripped"
grep -qx "ExecStart=/usr/bin/tokenkeeper" "$scratch/unpacked/lib/systemd/system/tokenkeeper.service" ||
  fail "the packaged unit does not start /usr/bin/tokenkeeper"
head -n 1 "$scratch/unpacked/usr/share/doc/tokenkeeper/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
grep -qx 'License: Apache-2.0' "$scratch/unpacked/usr/share/doc/tokenkeeper/copyright" ||
  fail "the copyright file names no Apache-2.0 licence"

# The maintainer scripts are debhelper's: the user from the sysusers entry
# before the unit is (re)started; a removal stops the unit. Ours add the
# template's instances, which debhelper leaves alone: a removal stops them,
# an upgrade restarts those that run.
dpkg-deb -e "$deb" "$scratch/control"
postinst="$scratch/control/postinst"
users_at=$(grep -n 'systemd-sysusers' "$postinst" | head -n 1 | cut -d: -f1)
start_at=$(grep -n 'deb-systemd-invoke' "$postinst" | head -n 1 | cut -d: -f1)
# shellcheck disable=SC2015 # fails unless all the tests hold, as meant
[ -n "$users_at" ] && [ -n "$start_at" ] && [ "$users_at" -lt "$start_at" ] ||
  fail "the postinst does not make the user before it starts the unit: $(cat "$postinst")"
grep -q "deb-systemd-invoke stop 'tokenkeeper.service'" "$scratch/control/prerm" ||
  fail "the prerm does not stop the unit on removal"
grep -q "deb-systemd-invoke stop 'tokenkeeper@\*.service' 'tokenkeeper-reload@\*.path'" "$scratch/control/prerm" ||
  fail "the prerm does not stop the instances and the path units on removal"
grep -q "deb-systemd-invoke try-restart 'tokenkeeper@\*.service'" "$postinst" ||
  fail "the postinst does not restart the running instances on an upgrade"

# A real install into a scratch root: dpkg's own database there, the
# maintainer scripts run outside a chroot with DPKG_ROOT naming the root.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/var/log"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends \
  -i "$deb" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
dpkg --root="$root" -s tokenkeeper | grep -qx "Status: install ok installed" || fail "not installed in $root"
grep -q "^tokenkeeper:x:[0-9]*:" "$root/etc/passwd" || fail "the postinst made no user tokenkeeper in the root"
check_help "$root/usr/bin/tokenkeeper"

# Remove and purge there (the maintainer scripts act on no systemd for a
# root given by DPKG_ROOT; a host that runs systemd would see a
# daemon-reload, so they run only where none does). The operator's
# settings and key and the user stay; the token directory goes at purge.
if [ ! -d /run/systemd/system ]; then
  mkdir -p "$root/etc/tokenkeeper" "$root/run/tokenkeeper"
  echo "TOKEN_URL=x" >"$root/etc/tokenkeeper/env"
  echo key >"$root/etc/tokenkeeper/key.pem"
  echo token >"$root/run/tokenkeeper/token"
  # Enabled instances of the templates, and another package's unit, which
  # purge leaves alone.
  wants="$root/etc/systemd/system/multi-user.target.wants"
  mkdir -p "$wants" "$root/etc/systemd/system/paths.target.wants"
  ln -s /lib/systemd/system/tokenkeeper@.service "$wants/tokenkeeper@reports.service"
  ln -s /lib/systemd/system/tokenkeeper-reload@.path "$root/etc/systemd/system/paths.target.wants/tokenkeeper-reload@vendor.service.path"
  ln -s /lib/systemd/system/vendor.service "$wants/vendor.service"
  dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless -r tokenkeeper \
    >"$scratch/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$scratch/dpkg.log")"
  [ ! -e "$root/usr/bin/tokenkeeper" ] || fail "the binary stayed after removal"
  [ -f "$root/run/tokenkeeper/token" ] || fail "removal took the last token (purge is for that)"
  dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless -P tokenkeeper \
    >"$scratch/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$scratch/dpkg.log")"
  [ ! -e "$root/run/tokenkeeper" ] || fail "purge left /run/tokenkeeper"
  links=$(cd "$root/etc/systemd/system" && find . -type l | LC_ALL=C sort | tr '\n' ' ')
  [ "$links" = "./multi-user.target.wants/vendor.service " ] ||
    fail "purge left the links of enabled instances, or took another's: $links"
  # shellcheck disable=SC2015 # fails unless all the tests hold, as meant
  [ -f "$root/etc/tokenkeeper/env" ] && [ -f "$root/etc/tokenkeeper/key.pem" ] ||
    fail "purge took the operator's settings or key"
  grep -q "^tokenkeeper:x:[0-9]*:" "$root/etc/passwd" || fail "purge removed the user"
fi

echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, Installed-Size $(field Installed-Size) KiB"
echo "Depends: $depends"
