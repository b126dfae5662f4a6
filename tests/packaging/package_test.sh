#!/bin/sh
# Builds the Debian package, checks its metadata and contents, installs it
# with dpkg into a scratch root (its postinst included, which makes the
# service's user there) and runs the installed binary.
#   package_test.sh SOURCE_DIR WORK_DIR
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
SRC=$1
WORK=$2

deb=$("$SRC/scripts/package.sh" "$WORK" 2>"$scratch/build.log") || fail "package build: $(tail -n 30 "$scratch/build.log")"
[ -f "$deb" ] || fail "no package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tokenkeeper ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"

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
  "-rw-r--r-- root/root ./usr/lib/systemd/system/tokenkeeper.service" \
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/tokenkeeper.conf" \
  "-rw-r--r-- root/root ./usr/share/man/man8/tokenkeeper.8.gz"; do
  echo "$contents" | grep -qxF -- "$entry" || fail "missing $entry; contents:
$contents"
done
file "$scratch/unpacked/usr/bin/tokenkeeper" | grep -q ', stripped' || fail "the binary is not stripped"
grep -qx "ExecStart=/usr/bin/tokenkeeper" "$scratch/unpacked/usr/lib/systemd/system/tokenkeeper.service" ||
  fail "the packaged unit does not start /usr/bin/tokenkeeper"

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

echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, Installed-Size $(field Installed-Size) KiB"
echo "Depends: $depends"
