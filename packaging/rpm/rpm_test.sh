#!/bin/sh
# Checks the RPM's metadata against what it promises a RHEL 9 host (its
# name, licence, Requires, the glibc its binary needs, the directories it
# owns), installs it with rpm into a scratch root under WORK_DIR, runs its
# %post there (systemd-sysusers then makes the service's user in the root)
# and runs the installed binary (an aarch64 one on another machine under
# qemu). Given KEYS, the release's public key, the package's signature is
# checked with that key alone, imported into a scratch rpm database as dnf
# imports a repository's key (no gpg keyring plays a part); without it the
# package must carry no signature.
#   rpm_test.sh RPM WORK_DIR [KEYS]
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
RPM=$1
WORK=$(mkdir -p "$2" && cd "$2" && pwd)
[ -f "$RPM" ] || fail "no package $RPM"
KEYS=${3:-}

# The signature, checked by rpm alone: first without the key (it must not
# pass), then with only the release's public key imported.
keydb="$WORK/keys"
rm -rf "$keydb"
mkdir -p "$keydb"
# rpm's database path is absolute: Debian's default lies under HOME.
checksig() { env -u GNUPGHOME HOME="$scratch" rpmkeys --dbpath "$keydb" --checksig "$RPM" 2>&1; }
if [ -n "$KEYS" ]; then
  [ -f "$KEYS" ] || fail "no key file $KEYS"
  out=$(checksig) || true
  case "$out" in *"signatures OK"*) fail "the signature passes with no key imported: $out" ;; esac
  rpmkeys --dbpath "$keydb" --import "$KEYS" || fail "rpmkeys --import $KEYS"
  out=$(checksig) || fail "rpmkeys --checksig with the key of $KEYS: $out"
  [ "$out" = "$RPM: digests signatures OK" ] || fail "rpmkeys --checksig with the key of $KEYS: $out"
  signature="signed, checked with $(basename "$KEYS") alone"
else
  out=$(checksig) || fail "rpmkeys --checksig: $out"
  [ "$out" = "$RPM: digests OK" ] || fail "an RPM made without a key carries a signature: $out"
  signature="unsigned (no KEYS given)"
fi

# The signature is checked above; these reads need no key.
tag() { rpm -qp --nosignature --qf "$1" "$RPM"; }
[ "$(basename "$RPM")" = "$(tag '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm')" ] ||
  fail "$(basename "$RPM") is not NAME-VERSION-RELEASE.ARCH.rpm"
[ "$(tag '%{NAME}')" = tokenkeeper ] || fail "Name: $(tag '%{NAME}')"
root=$(cd "$(dirname "$0")/../.." && pwd) # the checkout, for about.sh
. "$root/packaging/about.sh"
[ "$(tag '%{LICENSE}')" = "$LICENSE" ] || fail "License: $(tag '%{LICENSE}')"
[ "$(tag '%{URL}')" = "$HOMEPAGE" ] || fail "URL: $(tag '%{URL}')"
[ "$(tag '%{SUMMARY}')" = "$SUMMARY" ] || fail "Summary: $(tag '%{SUMMARY}')"
[ "$(tag '%{VERSION}-%{RELEASE}')" = "$VERSION-1.el9" ] || fail "Version-Release: $(tag '%{VERSION}-%{RELEASE}')"
[ "$(tag '%{GROUP}')" = "System Environment/Daemons" ] || fail "Group: $(tag '%{GROUP}')"

# Requires: the CA bundle, glibc 2.34 and libgcc (libgcc_s.so.1), beside
# what rpm itself adds (its payload features, the shell for the scriptlets).
requires=$(rpm -qp --nosignature --requires "$RPM" | grep -v -e '^rpmlib(' -e '^/bin/sh$' | sort -u | tr '\n' ';')
[ "$requires" = "ca-certificates;glibc >= 2.34;libgcc;" ] || fail "Requires: $requires"

# The directories of the system's own packages are not the package's.
dirs=$(rpm -qp --nosignature --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$RPM" | sed -n 's/^d[^ ]* //p')
[ "$dirs" = "/usr/share/doc/tokenkeeper
/usr/share/doc/tokenkeeper/examples" ] || fail "the package owns the directories: $dirs"
files=$(rpm -qlp --nosignature "$RPM")
for f in /usr/bin/tokenkeeper /usr/bin/token-ready /usr/lib/systemd/system/tokenkeeper.service \
  /usr/lib/systemd/system/tokenkeeper@.service /usr/share/doc/tokenkeeper/examples/tokenkeeper.env \
  /usr/lib/systemd/system/tokenkeeper-reload@.path /usr/lib/systemd/system/tokenkeeper-reload@.service \
  /usr/lib/sysusers.d/tokenkeeper.conf /usr/share/man/man8/tokenkeeper.8.gz /usr/share/man/man8/token-ready.8.gz \
  /usr/share/doc/tokenkeeper/LICENSE /usr/share/doc/tokenkeeper/build-info \
  /usr/share/doc/tokenkeeper/copyright.curl /usr/share/doc/tokenkeeper/copyright.openssl \
  /usr/share/doc/tokenkeeper/copyright.nghttp2 /usr/share/doc/tokenkeeper/copyright.zlib \
  /usr/share/doc/tokenkeeper/copyright.gcc-12 /usr/share/doc/tokenkeeper/copyright.glibc; do
  echo "$files" | grep -qx "$f" || fail "$f is not in the package: $files"
done
# The licences are %license, not documentation: they stay under
# --excludedocs and dnf's tsflags=nodocs, the default in container images.
for f in $(echo "$files" | grep -e '^/usr/share/doc/tokenkeeper/LICENSE$' -e '^/usr/share/doc/tokenkeeper/copyright\.'); do
  flags=$(rpm -qp --nosignature --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$RPM" | sed -n "s|^\([a-z]*\) $f\$|\1|p")
  case "$flags" in *l*) ;; *) fail "$f is not marked %license (flags: $flags)" ;; esac
  licences="${licences:-} $f"
done
[ "$(echo "$licences" | wc -w)" -ge 7 ] || fail "too few licence files:$licences"
post=$(tag '%{POSTIN}')
echo "$post" | grep -q "systemd-sysusers tokenkeeper.conf" || fail "%post runs no systemd-sysusers: $post"
echo "$post" | grep -q "systemctl daemon-reload" || fail "%post does not reload systemd: $post"
tag '%{PREUN}' | grep -q "disable --now tokenkeeper.service" || fail "%preun does not stop the service on removal"
tag '%{PREUN}' | grep -q "stop 'tokenkeeper@\*.service'" || fail "%preun does not stop the instances on removal"
tag '%{PREUN}' | grep -qF '/etc/systemd/system/*.wants/tokenkeeper@*.service' ||
  fail "%preun leaves the links of enabled instances on removal"
tag '%{POSTUN}' | grep -q "systemctl daemon-reload" || fail "%postun does not reload systemd"
tag '%{POSTUN}' | grep -q "try-restart tokenkeeper.service 'tokenkeeper@\*.service'" ||
  fail "%postun does not restart the service and its instances after an upgrade"

# Into a scratch root, dependencies unchecked: the root holds no glibc
# package for them, which is why they were read above. rpm would run %post
# chrooted in the root, which has no shell, so it is run below instead. A
# package of another architecture than the machine's goes in all the same.
root="$WORK/root"
rm -rf "$root"
mkdir -p "$root/etc"
rpm --root "$root" --initdb || fail "rpm --initdb"
# shellcheck disable=SC2046 # no option or one
rpm --root "$root" --nodeps --noscripts --nosignature $([ "$(tag '%{ARCH}')" = "$(uname -m)" ] || echo --ignorearch) -i "$RPM" >"$scratch/rpm.log" 2>&1 || fail "rpm -i: $(cat "$scratch/rpm.log")"
rpm --root "$root" -q tokenkeeper >/dev/null || fail "not installed in $root"
rpm --root "$root" -V --nodeps tokenkeeper || fail "the installed files differ from the package's"
nodocs="$WORK/nodocs"
rm -rf "$nodocs"
mkdir -p "$nodocs/etc"
rpm --root "$nodocs" --initdb || fail "rpm --initdb"
# shellcheck disable=SC2046 # no option or one
rpm --root "$nodocs" --nodeps --noscripts --nosignature --excludedocs $([ "$(tag '%{ARCH}')" = "$(uname -m)" ] || echo --ignorearch) -i "$RPM" >"$scratch/rpm.log" 2>&1 || fail "rpm -i --excludedocs: $(cat "$scratch/rpm.log")"
for f in $licences; do
  [ -s "$nodocs$f" ] || fail "rpm -i --excludedocs left out $f"
done
[ ! -e "$nodocs/usr/share/man/man8/tokenkeeper.8.gz" ] || fail "rpm -i --excludedocs installed the manual page: the test shows nothing"

# %post, with systemd-sysusers and systemctl pointed at the root.
mkdir "$scratch/bin"
cat >"$scratch/bin/systemd-sysusers" <<STUB
#!/bin/sh
exec /usr/bin/systemd-sysusers --root="$root" "\$@"
STUB
printf '#!/bin/sh\necho "$*" >>"%s/systemctl.log"\n' "$scratch" >"$scratch/bin/systemctl"
chmod +x "$scratch/bin/systemd-sysusers" "$scratch/bin/systemctl"
# The first install ($1 = 1) applies the presets, an upgrade ($1 = 2) not.
echo "$post" | PATH="$scratch/bin:$PATH" sh -e -s 1 >"$scratch/post.log" 2>&1 || fail "%post: $(cat "$scratch/post.log")"
grep -qx -- "--no-reload preset tokenkeeper.service" "$scratch/systemctl.log" ||
  fail "%post does not apply the presets on the first install: $(cat "$scratch/systemctl.log")"
: >"$scratch/systemctl.log"
echo "$post" | PATH="$scratch/bin:$PATH" sh -e -s 2 >"$scratch/post.log" 2>&1 || fail "%post 2: $(cat "$scratch/post.log")"
! grep -q preset "$scratch/systemctl.log" || fail "%post applies the presets on an upgrade"
grep -q "^tokenkeeper:x:[0-9]*:[0-9]*:" "$root/etc/passwd" || fail "%post made no user tokenkeeper in the root"
grep -q "^tokenkeeper:x:" "$root/etc/group" || fail "%post made no group tokenkeeper in the root"
# What %post says of the user: made (or kept), not made for want of
# systemd-sysusers, or refused by it; it goes on in every case. Each row:
# what systemd-sysusers is here|the line %post must print.
mkdir "$scratch/bin-none" "$scratch/bin-fails"
cp "$scratch/bin/systemctl" "$scratch/bin-none/"
cp "$scratch/bin/systemctl" "$scratch/bin-fails/"
printf '#!/bin/sh\necho "Failed to create tokenkeeper: Read-only file system" >&2\nexit 1\n' >"$scratch/bin-fails/systemd-sysusers"
chmod +x "$scratch/bin-fails/systemd-sysusers"
while IFS='|' read -r bin want; do
  echo "$post" | PATH="$scratch/$bin" /bin/sh -e -s 2 >"$scratch/post.log" 2>&1 ||
    fail "%post with $bin: $(cat "$scratch/post.log")"
  grep -qxF "$want" "$scratch/post.log" || fail "%post with $bin said: $(cat "$scratch/post.log"), not: $want"
done <<'ROWS'
bin|tokenkeeper: the user and group tokenkeeper are in place (systemd-sysusers tokenkeeper.conf)
bin-none|tokenkeeper: no systemd-sysusers on this host: the user and group tokenkeeper were not made; make them as /usr/lib/sysusers.d/tokenkeeper.conf says (useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /sbin/nologin tokenkeeper) before starting the service
bin-fails|tokenkeeper: systemd-sysusers could not make the user and group tokenkeeper (its reason above): the service cannot start until they exist
ROWS

bin="$root/usr/bin/tokenkeeper"
grep -qx "ExecStart=/usr/bin/tokenkeeper" "$root/usr/lib/systemd/system/tokenkeeper.service" ||
  fail "the unit does not start /usr/bin/tokenkeeper"
# What Requires promises: glibc's libraries and libgcc's libgcc_s alone,
# none newer than 2.34.
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }')
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux*.so.* | libgcc_s.so.1) ;;
    *) fail "the binary needs $lib, which Requires does not name" ;;
  esac
done
newest=$(objdump -p "$bin" | sed -n 's/.* GLIBC_\([0-9.]*\)$/\1/p' | sort -V | tail -n 1)
[ "$(printf '%s\n2.34\n' "$newest" | sort -V | tail -n 1)" = 2.34 ] ||
  fail "the binary needs GLIBC_$newest, newer than the 2.34 that Requires names"
file "$bin" | grep -q ', stripped' || fail "the binary is not stripped"
# An aarch64 binary on another machine runs under qemu, through a wrapper
# that keeps argv[0].
case "$(tag '%{ARCH}'):$(uname -m)" in
  x86_64:x86_64 | aarch64:aarch64) check_help "$bin" ;;
  aarch64:*)
    "$(dirname "$0")/../lean/qemu_wrapper.sh" "$bin" "$scratch/tokenkeeper"
    check_help "$scratch/tokenkeeper"
    ;;
  *) fail "cannot run a $(tag '%{ARCH}') binary here" ;;
esac
echo "package $(basename "$RPM"): $(stat -c %s "$RPM") bytes, installed $(tag '%{SIZE}') bytes, newest glibc GLIBC_$newest, $signature"
echo "Requires: $requires"
