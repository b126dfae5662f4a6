#!/bin/sh
# shellcheck disable=SC2015 # each `test && test || fail` here fails unless all its tests hold, as meant
# The package under a real systemd: boots this machine's own systemd in
# systemd-nspawn on an overlay of its root file system (lower /, upper in
# WORK_DIR, so nothing is written elsewhere), installs the package there
# with dpkg and runs the unit against the stand-in identity provider,
# which listens on the host's loopback (the container shares the host's
# network).
#
# The host's package state does not matter: the container's package
# database (/var/lib/dpkg, /var/lib/apt, /var/cache/apt) is a copy taken
# at the start, opaque to the lower layer, so that a dpkg or apt run on the
# host meanwhile is never seen inside, and dpkg_repair.sh mends whatever
# state the copy caught (a journal of an interrupted run, packages unpacked
# or half-configured) before the test's first dpkg. The test leaves its
# copy so on every run (one package unpacked, one half-configured whose
# script fails), so that the repair is shown to work. dpkg and apt wait for
# a lock held in the container.
#
# README's operator commands run in the container as README gives them,
# taken from it by heading and position (an edit that breaks one breaks the
# test), with no terminal to answer a question: the operator quick start,
# the key's replacement, the second instance, the readers' path unit, the
# Operate section's checks and its uninstall line.
#
# Asserts what an operator relies on:
#   - README's quick start works as written: a fresh install (apt-get) makes
#     the user and neither enables nor starts the unit, and the key, the
#     settings and the key's expiry date end up in /etc/tokenkeeper with
#     their modes;
#   - `systemctl enable --now` returns once the first token is in place (the
#     stand-in holds its first answer back), and the status is the line;
#   - a key replaced as README says (a new JSON key file, a new id) is the
#     one the next mint signs with;
#   - SIGHUP and SIGINT to the main process restart the unit, and
#     `systemctl stop` stops it with no restart to follow;
#   - README's path unit reloads the reader's unit at each mint, and
#     doc/systemd.md's drop-in points one at an instance's token, whose
#     reader cannot reload and is restarted;
#   - the journal has the lines at their priorities;
#   - the running service has no_new_privs and a seccomp filter of its own
#     on top of the unit's (nspawn's own filter refuses Landlock, which the
#     end-to-end tests check outside it);
#   - an upgrade to the package repacked at a higher version restarts the
#     running service (a new PID, the new binary);
#   - with the endpoint down `systemctl start` fails, README's journal
#     filters show what it says (the service's fatal lines; with -u also
#     systemd's "Failed to start"; with -t every instance's too), and
#     systemd restarts the unit by itself: once the endpoint is back the
#     service is up again within a minute;
#   - README's expiry check fails a month before the key's expiry, with an
#     err line that README's filter shows;
#   - doc/systemd.md's drop-ins: the token's directory for another group, an alert
#     at each failure;
#   - README's instance tokenkeeper@reports, set up as README says, gets
#     its token in /run/tokenkeeper-reports;
#   - two instances of the template, tokenkeeper@a and tokenkeeper@b, run
#     at once beside the unit, each with its own settings file, key, user
#     and stand-in: both are ready once their token is in place, each token
#     (the stand-in's) in its own /run/tokenkeeper-NAME/ with the unit's
#     modes and group; stopping one leaves the other and the unit running
#     and their tokens in place; a reinstall (an upgrade's maintainer
#     scripts) restarts the running instances and leaves a stopped one
#     stopped;
#   - each instance, in its own sandbox, sees of /etc/tokenkeeper its own
#     key's directory alone and reads its own key and token and no other
#     instance's or the unit's; a reader let into one instance's group
#     reads that token and not the other's; an instance without its key's
#     directory fails with the service's own line;
#   - `apt-get remove` stops the service, the instances and the path units,
#     README's `apt-get purge` removes the token directories and the links
#     of enabled instances, and keeps the operator's keys and settings and
#     the users.
# Prints the journal's cost of one failure, the restart's timing and the
# requests a day of a failure loop.
# Needs root. Where nspawn cannot boot the container, it says so and fails.
#   packaging/systemd/nspawn_test.sh SOURCE_DIR WORK_DIR
set -eu
SRC=$(cd "$1" && pwd)
WORK=$2
case "$WORK" in /*) ;; *) WORK="$(pwd)/$WORK" ;; esac

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "nspawn-test: $*" >&2; }

# The whole test in a mount namespace of its own: the overlay and the
# scratch /run that nspawn writes to vanish with it, whatever way it ends.
if [ "${TK_NSPAWN_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (it boots systemd in systemd-nspawn)"
  command -v systemd-nspawn >/dev/null 2>&1 ||
    fail "no systemd-nspawn: run scripts/install-deps.sh nspawn"
  [ -x /lib/systemd/systemd ] || fail "no /lib/systemd/systemd to boot"
  mkdir -p "$WORK"
  TK_NSPAWN_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$SRC" "$WORK"
fi

# shellcheck source=packaging/readme_block.sh
. "$SRC/packaging/readme_block.sh"
# README's commands that the test runs as they are written there, taken
# first, so that a README without them fails at once.
quick_start=$(readme_block "$SRC/README.md" "## Operator quick start: Debian 12 and systemd" 1) || exit 1
key_replacement=$(readme_block "$SRC/README.md" "## Configure" 1) || exit 1
instance_reports=$(readme_block "$SRC/README.md" "## systemd" 1) || exit 1
operate_alert=$(readme_block "$SRC/README.md" "## Operate" 1) || exit 1
operate_ready=$(readme_block "$SRC/README.md" "## Operate" 2) || exit 1
operate_expiry=$(readme_block "$SRC/README.md" "## Operate" 3) || exit 1
operate_text=$(readme_block "$SRC/README.md" "## Operate" 0) || exit 1
readers_text=$(readme_block "$SRC/README.md" "## The reading program's side" 0) || exit 1
# Commands that README gives in its text, not in a block.
journal_with_systemd="journalctl -u tokenkeeper.service -p err"
purge="sudo apt-get purge -y tokenkeeper"
for command in "$journal_with_systemd" "$purge"; do
  printf '%s\n' "$operate_text" | grep -qF "\`$command\`" || fail "README's Operate no longer says \`$command\`"
done
reload_path="sudo systemctl enable --now tokenkeeper-reload@vendor.service.path"
printf '%s\n' "$readers_text" | grep -qF "\`$reload_path\`" || fail "README's readers' section no longer says \`$reload_path\`"

started=$(date +%s)
machine="tk-test-$$"
root="$WORK/overlay/root"
debs="$WORK/debs"
nspawn_pid=""
standin_pid=""
standin_b_pid=""
cleanup() {
  status=$?
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to shut down; bounded.
    kill "$nspawn_pid"
    i=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.2
      i=$((i + 1))
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null
  [ -z "$standin_b_pid" ] || kill "$standin_b_pid" 2>/dev/null
  umount "$root" 2>/dev/null
  [ $status -eq 0 ] || { note "console (last lines):"; tail -n 30 "$WORK/console.log" >&2; }
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# nspawn keeps state under /run/systemd/nspawn: a /run of the test's own.
mount -t tmpfs -o mode=0755 tmpfs /run
# (A console log of an earlier run would be shown as this one's.)
rm -f "$WORK/console.log"

# Two packages: the project's version, as package.sh makes it, which
# README's quick start installs, and the same repacked above it.
rm -rf "$debs" && mkdir -p "$debs"
note "building the package, and repacking it at a higher version"
deb1=$("$SRC/packaging/deb/package.sh" "$WORK/deb1" 2>"$WORK/package1.log") || fail "package: $(tail "$WORK/package1.log")"
v1=$(dpkg-deb -f "$deb1" Version)
v2="$v1+rebuild1"
# The rebuild is the same package repacked under the higher version: the
# upgrade replaces every file, as a real one does, without a second build.
rm -rf "$WORK/deb2" && mkdir -p "$WORK/deb2"
dpkg-deb -R "$deb1" "$WORK/deb2/tree"
sed -i "s/^Version: .*/Version: $v2/" "$WORK/deb2/tree/DEBIAN/control"
deb2="$WORK/deb2/tokenkeeper_${v2}.deb"
dpkg-deb --root-owner-group -b "$WORK/deb2/tree" "$deb2" >"$WORK/package2.log" 2>&1 ||
  fail "package $v2: $(tail "$WORK/package2.log")"
cp "$deb2" "$debs/new.deb"

# The key, the stand-in on the host's loopback, the settings.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
openssl pkey -in "$WORK/key.pem" -pubout -out "$WORK/pub.pem"
# standin_at TAG PORT ISSUER USER_ID SCRIPT: starts a stand-in that takes
# USER_ID's assertions for ISSUER checked against WORK/pubTAG.pem, with
# that script of actions, its files WORK/*TAG*; sets started_pid and
# started_port.
standin_at() {
  rm -f "$WORK/port$1" "$WORK/requests$1.jsonl"
  printf '%s\n' "$5" >"$WORK/script$1.json"
  /usr/bin/python3 "$SRC/tools/standin_idp.py" --bind 127.0.0.1 --port "$2" \
    --port-file "$WORK/port$1" --public-key "$WORK/pub$1.pem" --issuer "$3" \
    --user-id "$4" --request-log "$WORK/requests$1.jsonl" --script "$WORK/script$1.json" \
    --max-seconds 600 >"$WORK/standin$1.log" 2>&1 &
  started_pid=$!
  i=0
  while [ ! -s "$WORK/port$1" ]; do
    [ $i -lt 100 ] || { kill "$started_pid"; fail "the stand-in did not start: $(cat "$WORK/standin$1.log")"; }
    sleep 0.1
    i=$((i + 1))
  done
  started_port=$(cat "$WORK/port$1")
}
standin() { # SCRIPT: starts the unit's stand-in with that script of actions, on its port
  standin_at "" "${port:-0}" https://issuer.test machine-user "$1"
  standin_pid=$started_pid
  port=$started_port
}
standin_stop() {
  kill "$standin_pid"
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=""
}
# The first answer comes after 2 s: a start that returned before the token
# was written would find no file.
standin '[{"delay_head": 2}]'

# The overlay: the host's root below, the container's writes in WORK_DIR.
umount "$root" 2>/dev/null || true
rm -rf "$WORK/overlay"
upper="$WORK/overlay/upper"
mkdir -p "$upper" "$WORK/overlay/work" "$root"
# The package database, the host's as it is now, copied into the upper
# layer, each directory marked opaque: the lower layer's stays hidden, so
# that what a dpkg or apt run on the host does meanwhile (its journal, its
# status) never shows through. Without the host's lock files: they hold no
# state. Without the downloaded archives: nothing here needs them. Without
# the package lists: apt in the container knows then only what is installed
# and the operator's package file, and never wants a download, which the
# loopback alone cannot give (README's `apt-get install jq` upgrades jq when
# the lists hold a newer one).
mkdir -p "$upper/var/lib" "$upper/var/cache/apt/archives/partial"
cp -a /var/lib/dpkg /var/lib/apt "$upper/var/lib/" 2>"$WORK/copy.log" ||
  note "the host's package database changed while it was copied (the repair follows): $(head -n 3 "$WORK/copy.log")"
rm -f "$upper/var/lib/dpkg/lock" "$upper/var/lib/dpkg/lock-frontend" "$upper/var/lib/dpkg/triggers/Lock"
rm -rf "$upper/var/lib/apt/lists"
mkdir -p "$upper/var/lib/apt/lists/partial"
for dir in var/lib/dpkg var/lib/apt var/cache/apt; do
  /usr/bin/python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.overlay.opaque", b"y")' "$upper/$dir" ||
    fail "cannot mark $upper/$dir opaque to the overlay's lower layer"
done
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$WORK/overlay/work" "$root" ||
  fail "cannot mount an overlay of / under $WORK"
[ "$(ls -A "$root/var/lib/dpkg")" = "$(ls -A "$upper/var/lib/dpkg")" ] ||
  fail "the host's /var/lib/dpkg shows through its copy in the overlay"
# A lean boot that touches nothing of the host's: no timers (apt's would
# fetch), nothing that configures the network it shares, no policy that
# forbids starting services, no installed tokenkeeper.
units="$root/etc/systemd/system"
mkdir -p "$units"
for unit in timers.target networking.service systemd-networkd.service systemd-networkd.socket \
  systemd-networkd-wait-online.service NetworkManager.service NetworkManager-wait-online.service \
  systemd-resolved.service systemd-timesyncd.service ifupdown-pre.service; do
  rm -f "$units/$unit"
  ln -s /dev/null "$units/$unit"
done
rm -f "$root/usr/sbin/policy-rc.d"
if [ -e "$root/var/lib/dpkg/info/tokenkeeper.list" ]; then
  chroot "$root" dpkg --purge tokenkeeper >/dev/null
fi
# The copy as a dpkg run cut short leaves it, on every run, so that the
# repair is seen to work and not only on the day a host is caught so: its
# journal holds one package unpacked and not yet configured, which
# configures in the container, and one half-configured whose script fails
# there as it did on the host. Without the repair, the test's `apt-get
# remove` tries that script again and fails.
info="$root/var/lib/dpkg/info"
journal="$root/var/lib/dpkg/updates"
# shellcheck disable=SC2012 # the journal's names are numbers
n=$(ls "$journal" | awk '/^[0-9]+$/ && $0 + 0 > n { n = $0 + 0 } END { print n + 0 }')
interrupted() { # PACKAGE STATE: a journal entry, after the others, that leaves PACKAGE in STATE
  : >"$info/$1.list"
  n=$((n + 1))
  printf '%s\n' "Package: $1" "Status: install ok $2" "Priority: optional" "Section: misc" \
    "Maintainer: tokenkeeper maintainers <maintainers@tokenkeeper.dev>" "Architecture: all" \
    "Version: 1.0" "Description: a package of a dpkg run cut short (the nspawn test's)" \
    >"$journal/$(printf '%04d' "$n")"
}
interrupted tk-unconfigured unpacked
interrupted tk-half-configured half-configured
printf '#!/bin/sh\nexit 1\n' >"$info/tk-half-configured.postinst"
chmod 0755 "$info/tk-half-configured.postinst"

note "booting systemd in systemd-nspawn"
systemd-nspawn --quiet --directory="$root" --machine="$machine" --boot --register=no --keep-unit \
  --link-journal=no --console=read-only --bind-ro="$debs:/debs" \
  --bind-ro="$SRC/packaging/systemd/dpkg_repair.sh:/tk-dpkg-repair.sh" -- systemd.unit=basic.target \
  >"$WORK/console.log" 2>&1 &
nspawn_pid=$!

# The container's first process: the descendant of nspawn that is PID 1 in
# its own namespace.
leader=""
i=0
while [ -z "$leader" ]; do
  kill -0 "$nspawn_pid" 2>/dev/null ||
    fail "systemd-nspawn cannot run a container on this machine: $(tail -n 20 "$WORK/console.log")"
  [ $i -lt 300 ] || fail "no container process after 30 s: $(tail -n 20 "$WORK/console.log")"
  for p in $(pgrep -P "$nspawn_pid") $(for c in $(pgrep -P "$nspawn_pid"); do pgrep -P "$c"; done); do
    if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null; then leader=$p; fi
  done
  sleep 0.1
  i=$((i + 1))
done
inside() { # COMMAND...: runs it in the container, with a clean environment, bounded
  timeout "${bound:-120}" nsenter --target "$leader" --mount --uts --ipc --pid --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}
state=$(bound=60 inside systemctl is-system-running --wait 2>&1) || true
case "$state" in
  running | degraded) ;;
  *) fail "the container's systemd did not come up (state: $state): $(tail -n 20 "$WORK/console.log")" ;;
esac
[ "$state" = running ] || note "the container's systemd is $state: $(inside systemctl --failed --no-legend | tr '\n' ' ')"
ready_seconds=$(($(date +%s) - started))

note "the package database repaired"
bound=300 inside /bin/sh /tk-dpkg-repair.sh >"$WORK/repair.log" 2>&1 ||
  fail "the container's package database cannot be repaired: $(cat "$WORK/repair.log")"
for p in tk-unconfigured tk-half-configured; do
  # shellcheck disable=SC2016 # dpkg-query's field
  [ "$(inside dpkg-query -W -f '${Status}' "$p")" = "install ok installed" ] ||
    fail "the repair left $p $(inside dpkg-query -W -f '${Status}' "$p"): $(cat "$WORK/repair.log")"
done
grep -qx 'dpkg-repair: marked installed: tk-half-configured (all)' "$WORK/repair.log" &&
  ! grep -q 'marked installed: tk-unconfigured' "$WORK/repair.log" ||
  fail "the repair did not configure what configures and mark the rest: $(cat "$WORK/repair.log")"
sed 's/^/  /' "$WORK/repair.log" >&2

# dpkg ARGS... in the container, its output in WORK/dpkg.log; a lock of the
# database held there by another process is waited for (up to two
# minutes), as the test's apt-get does with DPkg::Lock::Timeout.
dpkg_in() {
  deadline=$(($(date +%s) + 120))
  until inside dpkg "$@" >"$WORK/dpkg.log" 2>&1; do
    grep -q 'was locked by another process' "$WORK/dpkg.log" && [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 1
  done
}
apt_in() { bound=200 inside apt-get -o DPkg::Lock::Timeout=120 "$@"; }

# prop PROPERTY: one property of the unit.
prop() { inside systemctl show -p "$1" --value tokenkeeper.service; }
iprop() { inside systemctl show -p "$2" --value "tokenkeeper@$1.service"; } # NAME PROPERTY
minted_by() { # LOG TOKEN: the stand-in of that request log minted TOKEN for a verified assertion
  [ -n "$2" ] && grep -F "\"token\": \"$2\"" "$1" | grep -q '"verified": true'
}

# README's commands run in the container as root, in the operator's working
# directory /tk-readme/work. They say sudo and sudoedit, which the container
# (this machine's root) does not have, and which as root have nothing to
# do: shims stand in for them, first on PATH for README's commands only.
# sudo runs its arguments; sudoedit runs $SUDO_EDITOR on the file itself,
# which keeps the file's owner and mode as sudoedit does. The editor is the
# operator's edit, made by a script: it sets each NAME=value of TK_SET
# (separated by spaces) on the file's line of that name, which the file
# must have, and notes what the operator sees meanwhile: the unit after the
# install and before the start.
readme_dir="$root/tk-readme"
mkdir -p "$readme_dir/bin" "$readme_dir/work" "$readme_dir/out"
# shellcheck disable=SC2016 # the shims' own variables
printf '#!/bin/sh\nexec "$@"\n' >"$readme_dir/bin/sudo"
# shellcheck disable=SC2016
printf '#!/bin/sh\nexec "$SUDO_EDITOR" "$@"\n' >"$readme_dir/bin/sudoedit"
cat >"$readme_dir/editor" <<'EOF'
#!/bin/sh
set -eu
settings=$(cat "$1")
for setting in $TK_SET; do
  printf '%s\n' "$settings" | grep -q "^${setting%%=*}=" || { echo "editor: $1 has no ${setting%%=*} line" >&2; exit 1; }
  settings=$(printf '%s\n' "$settings" | sed "s|^${setting%%=*}=.*|$setting|")
done
systemctl show -p UnitFileState -p ActiveState tokenkeeper.service >"/tk-readme/out/at-edit.${1##*/}"
printf '%s\n' "$settings" >"$1"
EOF
chmod 0755 "$readme_dir/bin/sudo" "$readme_dir/bin/sudoedit" "$readme_dir/editor"
# README's apt-get waits for a lock held in the container, as the test's own.
echo 'DPkg::Lock::Timeout "120";' >"$root/etc/apt/apt.conf.d/99tk-test-lock-timeout"
# readme_run NAME COMMANDS [NAME=VALUE...]: runs README's COMMANDS there,
# with the shims and those variables, one command a line (README continues
# none): the first that fails (`a && b` too, which `set -e` would let pass)
# ends the run, which fails, naming it and its status. Each command's
# output goes to readme_dir/out/NAME.N (N counts the commands); standard
# input is the caller's.
readme_run() {
  name=$1 commands=$2
  shift 2
  printf '%s\n' "$commands" | grep -v '^[[:space:]]*\(#.*\)\{0,1\}$' >"$readme_dir/$name.commands"
  {
    echo 'set -e'
    echo 'cd /tk-readme/work'
    echo "failed() { echo \"\$(sed -n \"\$1p\" /tk-readme/$name.commands)  -> status \$2:\"; sed 's/^/  /' /tk-readme/out/$name.\$1; exit 1; }"
    awk -v out="/tk-readme/out/$name" '{ print "{ " $0; print "} >" out "." NR " 2>&1 || failed " NR " $?" }' \
      "$readme_dir/$name.commands"
  } >"$readme_dir/$name.sh"
  bound=200 inside env PATH=/tk-readme/bin:/usr/sbin:/usr/bin:/sbin:/bin SUDO_EDITOR=/tk-readme/editor HOME=/root \
    "$@" /bin/sh "/tk-readme/$name.sh" >"$WORK/readme-$name.log" 2>&1 ||
    fail "README's commands ($name) in the container: $(cat "$WORK/readme-$name.log")"
}
readme_output() { # NAME TEXT: the output of README's command of that run that holds TEXT, the first
  n=$(grep -n -F -m 1 -- "$2" "$readme_dir/$1.commands" | cut -d: -f1)
  [ -n "$n" ] || fail "no command of README's $1 holds \"$2\""
  cat "$readme_dir/out/$1.$n"
}

note "README's operator quick start: a fresh install, the key, the settings, enable --now"
# The operator's files: the package under the name README gives it, and
# the key as ZITADEL's console gives it, a JSON file with the PEM inside.
cp "$deb1" "$readme_dir/work/tokenkeeper_${v1}_$(dpkg-deb -f "$deb1" Architecture).deb"
jq -n --rawfile key "$WORK/key.pem" '{type: "serviceaccount", keyId: "278014922380787713", key: $key,
  expirationDate: "2030-01-01T00:00:00Z", userId: "machine-user"}' >"$readme_dir/work/key.json"
# What the operator's edit writes; KEY_ID (empty), KEY_FILE and OUT stay as
# the example has them.
settings="TOKEN_URL=http://127.0.0.1:$port/oauth/v2/token ISSUER=https://issuer.test
  USER_ID=$(jq -r .userId "$readme_dir/work/key.json")"
t0=$(date +%s)
# As from a script: no terminal, nobody to answer apt-get's question.
readme_run quick-start "$quick_start" TK_SET="$settings" </dev/null
inside getent passwd tokenkeeper >/dev/null || fail "the install made no user tokenkeeper"
grep -qx UnitFileState=disabled "$readme_dir/out/at-edit.env" && grep -qx ActiveState=inactive "$readme_dir/out/at-edit.env" ||
  fail "a fresh install enabled or started the unit: at the edit, $(tr '\n' ' ' <"$readme_dir/out/at-edit.env")"
[ "$(prop UnitFileState)" = enabled ] || fail "after README's enable --now the unit is $(prop UnitFileState)"
# (The container has a /run of its own: its files are read from inside.)
token=$(inside cat /run/tokenkeeper/token 2>/dev/null || true)
issued=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$WORK/requests.jsonl" | tail -n 1)
[ -n "$issued" ] && [ "$token" = "$issued" ] ||
  fail "systemctl enable --now returned ($(($(date +%s) - t0)) s) before the token was written"
[ "$(prop StatusText)" = "token written to /run/tokenkeeper/token, next mint in 48m0s" ] ||
  fail "status: $(prop StatusText)"
readme_output quick-start "systemctl status" | grep -qF 'Status: "token written to /run/tokenkeeper/token, next mint in 48m0s"' ||
  fail "README's systemctl status shows not the status line: $(readme_output quick-start "systemctl status" | head -n 12)"
# The key, the settings and the key's expiry in /etc/tokenkeeper, with the
# modes the service needs.
mode=$(inside stat -c '%a %U %G' /etc/tokenkeeper /etc/tokenkeeper/key.json /etc/tokenkeeper/env | tr '\n' ' ')
[ "$mode" = "750 root tokenkeeper 400 tokenkeeper tokenkeeper 640 root tokenkeeper " ] ||
  fail "/etc/tokenkeeper, its key.json and env: $mode"
cmp -s "$root/etc/tokenkeeper/key.json" "$readme_dir/work/key.json" || fail "/etc/tokenkeeper/key.json is not the key file as downloaded"
[ "$(cat "$root/etc/tokenkeeper/key.expires")" = 2030-01-01T00:00:00Z ] ||
  fail "/etc/tokenkeeper/key.expires holds '$(cat "$root/etc/tokenkeeper/key.expires")', not the key's expirationDate"
journal_line() { # PRIORITY PATTERN: the unit's journal at that priority has the line
  inside journalctl -u tokenkeeper.service -p "$1..$1" -o cat --no-pager | grep -q -- "$2"
}
journal_line info 'token written to /run/tokenkeeper/token, next mint in 48m0s$' ||
  fail "the journal has no info line: $(inside journalctl -u tokenkeeper -o verbose --no-pager | tail -n 40)"
! inside journalctl -u tokenkeeper.service -o cat --no-pager | grep -q '^<' ||
  fail "the priority prefix reached the journal's text"
# The directory for group tokenkeeper only, the token file 0644 in it.
mode=$(inside stat -c '%a %U %G' /run/tokenkeeper /run/tokenkeeper/token | tr '\n' ' ')
[ "$mode" = "750 tokenkeeper tokenkeeper 644 tokenkeeper tokenkeeper " ] || fail "/run/tokenkeeper and its token: $mode"

note "README's checks that it works: the token fresh, the key far from its expiry"
readme_run ready "$operate_ready" </dev/null
readme_run expiry "$operate_expiry" </dev/null
[ ! -s "$readme_dir/out/expiry.1" ] || fail "README's expiry check of a key valid until 2030 says: $(cat "$readme_dir/out/expiry.1")"

note "the service confines itself under the unit: no_new_privs, its own filter on the unit's"
status_of() { inside sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
pid=$(prop MainPID)
[ "$(status_of "$pid" NoNewPrivs)" = 1 ] || fail "NoNewPrivs of the service: $(status_of "$pid" NoNewPrivs)"
[ "$(status_of "$pid" Seccomp)" = 2 ] || fail "Seccomp of the service: $(status_of "$pid" Seccomp)"
# The same unit running a program that confines nothing has the unit's
# filters alone: the service has one more.
# Type=exec: `systemctl start` returns once sleep runs, its sandbox applied.
sed -e 's|^ExecStart=.*|ExecStart=/bin/sleep 600|' -e 's|^Type=notify|Type=exec|' \
  -e '/^RuntimeDirectory/d' >"$units/tk-probe.service" <<EOF
$(inside cat "$(prop FragmentPath)")
EOF
inside systemctl daemon-reload
inside systemctl start tk-probe.service
probe=$(inside systemctl show -p MainPID --value tk-probe.service)
unit_filters=$(status_of "$probe" Seccomp_filters)
service_filters=$(status_of "$pid" Seccomp_filters)
inside systemctl stop tk-probe.service
rm "$units/tk-probe.service"
inside systemctl daemon-reload
[ -n "$unit_filters" ] && [ "$service_filters" = $((unit_filters + 1)) ] ||
  fail "Seccomp_filters: the service $service_filters, the unit alone $unit_filters"
note "Seccomp_filters: the unit's $unit_filters, the service's $service_filters"

note "README's key replacement: the next mint signs with the new key, under its new id"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key-new.pem" 2>/dev/null
openssl pkey -in "$WORK/key-new.pem" -pubout -out "$WORK/pub-new.pem"
jq -n --rawfile key "$WORK/key-new.pem" '{type: "serviceaccount", keyId: "278014922380787714", key: $key,
  expirationDate: "2031-01-01T00:00:00Z", userId: "machine-user"}' >"$readme_dir/work/new-key.json"
readme_run key-replacement "$key_replacement" </dev/null
mode=$(inside stat -c '%a %U %G' /etc/tokenkeeper/key.json)
[ "$mode" = "400 tokenkeeper tokenkeeper" ] || fail "the replaced key: $mode"
cmp -s "$root/etc/tokenkeeper/key.json" "$readme_dir/work/new-key.json" || fail "/etc/tokenkeeper/key.json is not the new key"
! inside test -e /etc/tokenkeeper/key.json.new || fail "README's replacement left /etc/tokenkeeper/key.json.new"
# The stand-in takes the new key only from now on, as the provider does once
# the old key is deleted, so a token proves a mint signed with the new one;
# WORK/key.pem follows it (what copies the unit's key below copies this
# one). Its first two answers come after 2 s each: a restart, or a start of
# the instance below, that returned before the token was written would find
# no file or the old one.
standin_stop
cp "$WORK/key-new.pem" "$WORK/key.pem"
cp "$WORK/pub-new.pem" "$WORK/pub.pem"
standin '[{"delay_head": 2}, {"delay_head": 2}]'
# The next mint is 48 minutes away: a restart makes it now.
bound=200 inside systemctl restart tokenkeeper.service 2>"$WORK/start.log" ||
  fail "restart after the key's replacement: $(cat "$WORK/start.log"); $(inside journalctl -u tokenkeeper -p err -o cat --no-pager | tail -n 3)"
token=$(inside cat /run/tokenkeeper/token 2>/dev/null || true)
minted_by "$WORK/requests.jsonl" "$token" ||
  fail "the token after the key's replacement is not the stand-in's for the new key: '$token'; $(tail -n 1 "$WORK/requests.jsonl" | grep -o '"why": [^,]*')"

note "README's second instance: tokenkeeper@reports, with its own user, settings and key"
# The same machine user, so the unit's stand-in.
jq -n --rawfile key "$WORK/key.pem" '{type: "serviceaccount", keyId: "278014922380787799", key: $key,
  expirationDate: "2030-01-01T00:00:00Z", userId: "machine-user"}' >"$readme_dir/work/reports-key.json"
readme_run reports "$instance_reports" \
  TK_SET="$settings KEY_FILE=/etc/tokenkeeper/reports/key.json OUT=/run/tokenkeeper-reports/token" </dev/null
token_reports=$(inside cat /run/tokenkeeper-reports/token 2>/dev/null || true)
minted_by "$WORK/requests.jsonl" "$token_reports" ||
  fail "systemctl enable --now returned before tokenkeeper@reports's token was written, or it is not the stand-in's: '$token_reports'"
[ "$(iprop reports UnitFileState)" = enabled ] && [ "$(iprop reports ActiveState)/$(iprop reports SubState)" = active/running ] ||
  fail "tokenkeeper@reports is $(iprop reports UnitFileState), $(iprop reports ActiveState)/$(iprop reports SubState)"
[ "$(iprop reports StatusText)" = "token written to /run/tokenkeeper-reports/token, next mint in 48m0s" ] ||
  fail "the status of tokenkeeper@reports: $(iprop reports StatusText)"
mode=$(inside stat -c '%a %U %G' /etc/tokenkeeper/reports.env /etc/tokenkeeper/reports /etc/tokenkeeper/reports/key.json \
  /run/tokenkeeper-reports /run/tokenkeeper-reports/token | tr '\n' ' ')
[ "$mode" = "640 root tokenkeeper 750 root tokenkeeper-reports 400 tokenkeeper-reports tokenkeeper-reports \
750 tokenkeeper-reports tokenkeeper-reports 644 tokenkeeper-reports tokenkeeper-reports " ] ||
  fail "/etc/tokenkeeper/reports.env, its key's directory and key, /run/tokenkeeper-reports and its token: $mode"

note "SIGHUP and SIGINT to the main process restart the unit"
# systemd counts a death by either as clean: without the unit's
# RestartForceExitStatus= it would stay inactive for good.
for sig in HUP INT; do
  pid=$(prop MainPID)
  restarts=$(prop NRestarts)
  inside kill -s "$sig" "$pid"
  deadline=$(($(date +%s) + 90))
  until [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; do
    [ "$(date +%s)" -lt "$deadline" ] ||
      fail "SIG$sig to the service: not restarted within 90 s: $(prop ActiveState)/$(prop SubState), result $(prop Result), NRestarts $(prop NRestarts)"
    sleep 1
  done
  [ "$(prop MainPID)" != "$pid" ] || fail "SIG$sig: the same PID $pid runs on"
  token=$(inside cat /run/tokenkeeper/token 2>/dev/null || true)
  minted_by "$WORK/requests.jsonl" "$token" || fail "after SIG$sig the token is not the stand-in's: '$token'"
done

note "README's path unit reloads the reader's unit at each mint"
# The reader: a unit that counts its reloads.
printf '%s\n' '[Service]' 'ExecStart=/bin/sleep infinity' \
  "ExecReload=/bin/sh -c 'echo reloaded >>/run/vendor.reloads'" >"$units/vendor.service"
inside systemctl daemon-reload
inside systemctl start vendor.service
vendor_pid=$(inside systemctl show -p MainPID --value vendor.service)
readme_run reload-path "$reload_path" </dev/null
reloads() { inside sh -c 'cat /run/vendor.reloads 2>/dev/null' | grep -c reloaded || true; }
[ "$(reloads)" = 0 ] || fail "the path unit reloaded the reader before a mint"
for n in 1 2; do
  bound=200 inside systemctl restart tokenkeeper.service # a mint
  i=0
  until [ "$(reloads)" -ge $n ] || [ $i -ge 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ "$(reloads)" = $n ] ||
    fail "after mint $n the reader was reloaded $(reloads) times: $(inside systemctl status --no-pager 'tokenkeeper-reload@vendor.service.service' | tail -n 5)"
done
[ "$(inside systemctl show -p MainPID --value vendor.service)" = "$vendor_pid" ] ||
  fail "the path unit restarted the reader, which can reload"

note "the token's directory for another group, the key still readable (doc/systemd.md's drop-in)"
inside groupadd --system readers
mkdir -p "$units/tokenkeeper.service.d"
printf '[Service]\nGroup=readers\nSupplementaryGroups=tokenkeeper\n' >"$units/tokenkeeper.service.d/group.conf"
inside systemctl daemon-reload
bound=200 inside systemctl restart tokenkeeper.service 2>"$WORK/start.log" ||
  fail "restart with Group=readers: $(cat "$WORK/start.log"); $(inside journalctl -u tokenkeeper -p err -o cat --no-pager | tail -n 3)"
mode=$(inside stat -c '%a %U %G' /run/tokenkeeper | tr '\n' ' ')
[ "$mode" = "750 tokenkeeper readers " ] || fail "/run/tokenkeeper with Group=readers: $mode"
rm "$units/tokenkeeper.service.d/group.conf"
inside systemctl daemon-reload
bound=200 inside systemctl restart tokenkeeper.service

note "an upgrade restarts the service"
pid1=$(prop MainPID)
dpkg_in -i /debs/new.deb || fail "dpkg -i (upgrade): $(cat "$WORK/dpkg.log")"
# shellcheck disable=SC2016 # dpkg-query's field
[ "$(inside dpkg-query -W -f '${Version}' tokenkeeper)" = "$v2" ] || fail "not upgraded to $v2"
pid2=$(prop MainPID)
[ "$(prop ActiveState)" = active ] || fail "after the upgrade the unit is $(prop ActiveState)"
[ "$pid2" != 0 ] && [ "$pid2" != "$pid1" ] || fail "the upgrade did not restart the service (PID $pid1, then $pid2)"
exe=$(inside readlink "/proc/$pid2/exe" || true)
case "$exe" in *deleted*) fail "the service runs a deleted binary: $exe" ;; esac

note "systemctl stop stops the service, with no restart to follow"
inside systemctl stop tokenkeeper.service
[ "$(prop ActiveState)/$(prop SubState)/$(prop Result)" = inactive/dead/success ] ||
  fail "after systemctl stop the unit is $(prop ActiveState)/$(prop SubState), result $(prop Result)"
! inside systemctl list-jobs --no-legend | grep -q 'tokenkeeper\.service' || fail "a job waits after systemctl stop: $(inside systemctl list-jobs)"

note "with the endpoint down, systemctl start fails and the journal has the error"
standin_stop
fail_at=$(date +%s)
if bound=200 inside systemctl start tokenkeeper.service 2>"$WORK/start.log"; then
  fail "systemctl start succeeded with the endpoint down"
fi
errors=$(inside journalctl -u tokenkeeper.service -p err -o cat --no-pager)
echo "$errors" | grep -Eq '^[0-9/]{10} [0-9:]{8} cannot mint a token: ' || fail "journalctl -p err shows no fatal line: $errors"
status_text=$(prop StatusText)
case "$status_text" in "cannot mint a token: "*) ;; *) fail "the status after the failure: $status_text" ;; esac
note "README's alert: the service's own err lines are its fatal lines; with -u, systemd's Failed to start too"
readme_run alert "$operate_alert" </dev/null
readme_run journal-with-systemd "$journal_with_systemd" </dev/null
# journalctl's short form: "DATE HOST IDENTIFIER[PID]: MESSAGE"; lines of
# its own ("-- No entries --", a boot's start) begin with "-- ".
fatal='^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^ ]+ tokenkeeper\[[0-9]+\]: [0-9/]{10} [0-9:]{8} cannot mint a token: '
failed_start='^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^ ]+ systemd\[1\]: Failed to start tokenkeeper\.service'
readme_output alert journalctl | grep -v '^-- ' >"$WORK/journal-own.txt" || true
readme_output alert "journalctl -t" | grep -v '^-- ' >"$WORK/journal-all.txt" || true
readme_output journal-with-systemd journalctl | grep -v '^-- ' >"$WORK/journal-with-systemd.txt" || true
grep -Eq "$fatal" "$WORK/journal-own.txt" && ! grep -Evq "$fatal" "$WORK/journal-own.txt" ||
  fail "journalctl _SYSTEMD_UNIT=tokenkeeper.service -p err shows other lines than the fatal ones, or none: $(cat "$WORK/journal-own.txt")"
grep -Eq "$failed_start" "$WORK/journal-with-systemd.txt" &&
  [ "$(grep -Ev "$failed_start" "$WORK/journal-with-systemd.txt")" = "$(cat "$WORK/journal-own.txt")" ] ||
  fail "journalctl -u tokenkeeper.service -p err shows not the fatal lines and systemd's Failed to start alone: $(cat "$WORK/journal-with-systemd.txt")"
# No instance has failed yet: -t shows the unit's lines alone (an
# instance's below).
cmp -s "$WORK/journal-all.txt" "$WORK/journal-own.txt" ||
  fail "journalctl -t tokenkeeper -p err shows other lines than the unit's fatal ones: $(cat "$WORK/journal-all.txt")"
# The unit waits for its restart, after a main process that exited 1.
show=$(readme_output alert "systemctl show" | sort | tr '\n' ' ')
[ "$show" = "ActiveState=activating ExecMainStatus=1 NRestarts=0 " ] || fail "README's systemctl show after the failure: $show"
restart_usec=$(prop RestartUSec)

note "the endpoint back: systemd restarts the service by itself (bounded: 150 s)"
standin '[{}]'
deadline=$(($(date +%s) + 150))
while [ "$(prop ActiveState)" != active ] || [ "$(prop SubState)" != running ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "not restarted within 150 s: $(prop ActiveState)/$(prop SubState)"
  sleep 1
done
recovered=$(($(date +%s) - fail_at))
[ "$recovered" -le 60 ] || fail "the fixed cause was picked up after $recovered s, more than a minute"
# One whole failure as the journal holds it: from the failed start to the
# start that followed.
inside journalctl -u tokenkeeper.service --since "@$fail_at" -o export --no-pager >"$WORK/failure.export"
inside journalctl -u tokenkeeper.service --since "@$fail_at" -o short --no-pager >"$WORK/failure.short"
# From the failed start to the start that followed: the messages of one
# turn of a failure loop.
awk '/Starting tokenkeeper/ { if (found) exit; block = "" } { block = block $0 "\n" }
  / cannot mint a token: / { found = 1 } END { printf "%s", block }' "$WORK/failure.short" >"$WORK/one-failure.short"
grep -q 'Scheduled restart job' "$WORK/one-failure.short" || fail "no restart in the journal: $(cat "$WORK/failure.short")"
failure_lines=$(wc -l <"$WORK/one-failure.short")
failure_bytes=$(wc -c <"$WORK/one-failure.short")
# The same entries with every field, as journalctl exports them.
export_bytes=$(awk 'BEGIN { RS = ""; FS = "\n" }
  /\nMESSAGE=Starting tokenkeeper/ { if (found) exit; c = 0 } { c += length($0) + 2 }
  /\nMESSAGE=[^\n]* cannot mint a token: / { found = 1 } END { print c }' "$WORK/failure.export")

note "a failure loop's requests: the endpoint answers 503 four times, then a token"
standin_stop
standin '[{"status": 503}, {"status": 503}, {"status": 503}, {"status": 503}]'
! bound=200 inside systemctl restart tokenkeeper.service 2>/dev/null || fail "a start succeeded against a 503"
deadline=$(($(date +%s) + 150))
until [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "not up within 150 s after four 503s: $(prop ActiveState)/$(prop SubState)"
  sleep 1
done
# From the first failed request to the fourth: three turns of the loop.
loop_seconds=$(sed -n 's/.*"mono": \([0-9.]*\).*/\1/p' "$WORK/requests.jsonl" |
  awk 'NR == 1 { first = $1 } NR == 4 { printf "%.1f", ($1 - first) / 3 }')
[ -n "$loop_seconds" ] || fail "the stand-in saw fewer than four requests: $(cat "$WORK/requests.jsonl")"
per_day=$(awk -v s="$loop_seconds" 'BEGIN { printf "%d", 86400 / s }')

note "doc/systemd.md's alert drop-in runs at every failure, also while restarts go on"
# (OnFailure= would not: systemd 252 runs it only when no restart follows.)
# shellcheck disable=SC2016 # the drop-in's own variables
printf '%s\n' '[Service]' \
  'ExecStopPost=+/bin/sh -c '"'"'[ "$$SERVICE_RESULT" = success ] || echo "$$SERVICE_RESULT $$EXIT_STATUS" >>/run/alerted'"'" \
  >"$units/tokenkeeper.service.d/alert.conf"
inside systemctl daemon-reload
inside systemctl restart tokenkeeper.service
standin_stop
! bound=200 inside systemctl restart tokenkeeper.service 2>/dev/null || fail "a restart succeeded with the endpoint down"
i=0
until inside test -s /run/alerted || [ $i -ge 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
sleep 1 # a second line, which would be a fault, has time to come
alerted=$(inside cat /run/alerted 2>/dev/null || true)
[ "$alerted" = "exit-code 1" ] ||
  fail "the alert drop-in ran ${alerted:+as \"$alerted\" }not once for one failure: $(inside journalctl --no-pager -n 10 -o short)"
rm "$units/tokenkeeper.service.d/alert.conf"
inside systemctl daemon-reload
standin '[{}]'
bound=200 inside systemctl restart tokenkeeper.service

note "two instances of the template at once, beside the unit"
# Instance a: the unit's stand-in, a key file of its own, OUT from the
# template's default. Instance b: a stand-in of its own, for another
# machine user with another key, that holds its first answer back (a start
# that returned before b's token was written would find no file), and OUT
# in its settings.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key-b.pem" 2>/dev/null
openssl pkey -in "$WORK/key-b.pem" -pubout -out "$WORK/pub-b.pem"
standin_at -b 0 https://issuer-b.test machine-user-b '[{"delay_head": 2}]'
standin_b_pid=$started_pid
mkdir "$root/etc/tokenkeeper/a" "$root/etc/tokenkeeper/b"
cp "$WORK/key.pem" "$root/etc/tokenkeeper/a/key.pem"
cp "$WORK/key-b.pem" "$root/etc/tokenkeeper/b/key.pem"
cat >"$root/etc/tokenkeeper/a.env" <<EOF
TOKEN_URL=http://127.0.0.1:$port/oauth/v2/token
ISSUER=https://issuer.test
USER_ID=machine-user
KEY_FILE=/etc/tokenkeeper/a/key.pem
EOF
cat >"$root/etc/tokenkeeper/b.env" <<EOF
TOKEN_URL=http://127.0.0.1:$started_port/oauth/v2/token
ISSUER=https://issuer-b.test
USER_ID=machine-user-b
KEY_FILE=/etc/tokenkeeper/b/key.pem
OUT=/run/tokenkeeper-b/token
EOF
for name in a b; do
  inside systemd-sysusers --inline "u tokenkeeper-$name - \"tokenkeeper $name\" /nonexistent" >/dev/null
  inside chown root:tokenkeeper "/etc/tokenkeeper/$name.env"
  inside chown "root:tokenkeeper-$name" "/etc/tokenkeeper/$name"
  inside chown "tokenkeeper-$name:tokenkeeper-$name" "/etc/tokenkeeper/$name/key.pem"
  inside chmod 0640 "/etc/tokenkeeper/$name.env"
  inside chmod 0750 "/etc/tokenkeeper/$name"
  inside chmod 0400 "/etc/tokenkeeper/$name/key.pem"
done
unit_pid=$(prop MainPID)
unit_token=$(inside cat /run/tokenkeeper/token)
bound=200 inside systemctl start tokenkeeper@a.service tokenkeeper@b.service 2>"$WORK/start.log" ||
  fail "systemctl start of the instances: $(cat "$WORK/start.log"); $(inside journalctl -u 'tokenkeeper@*' -o cat --no-pager | tail)"
token_a=$(inside cat /run/tokenkeeper-a/token 2>/dev/null || true)
token_b=$(inside cat /run/tokenkeeper-b/token 2>/dev/null || true)
minted_by "$WORK/requests.jsonl" "$token_a" || fail "instance a's token is not its stand-in's: '$token_a'"
minted_by "$WORK/requests-b.jsonl" "$token_b" ||
  fail "systemctl start returned before instance b's token was written, or it is not its stand-in's: '$token_b'"
for name in a b; do
  [ "$(iprop $name Type)" = notify ] || fail "tokenkeeper@$name is Type=$(iprop $name Type)"
  [ "$(iprop $name ActiveState)/$(iprop $name SubState)" = active/running ] ||
    fail "tokenkeeper@$name is $(iprop $name ActiveState)/$(iprop $name SubState)"
  [ "$(iprop $name StatusText)" = "token written to /run/tokenkeeper-$name/token, next mint in 48m0s" ] ||
    fail "the status of tokenkeeper@$name: $(iprop $name StatusText)"
  inside journalctl -u "tokenkeeper@$name.service" -o cat --no-pager | grep -q "token written to /run/tokenkeeper-$name/token" ||
    fail "the journal of tokenkeeper@$name has not its line"
  mode=$(inside stat -c '%a %U %G' "/run/tokenkeeper-$name" "/run/tokenkeeper-$name/token" | tr '\n' ' ')
  [ "$mode" = "750 tokenkeeper-$name tokenkeeper-$name 644 tokenkeeper-$name tokenkeeper-$name " ] ||
    fail "/run/tokenkeeper-$name and its token: $mode"
  # The unit's sandbox and the service's own confinement, as measured above.
  p=$(iprop $name MainPID)
  [ "$(status_of "$p" NoNewPrivs)" = 1 ] && [ "$(status_of "$p" Seccomp_filters)" = "$service_filters" ] ||
    fail "tokenkeeper@$name: NoNewPrivs $(status_of "$p" NoNewPrivs), Seccomp_filters $(status_of "$p" Seccomp_filters), the unit's service $service_filters"
done
[ "$(prop MainPID)" = "$unit_pid" ] && [ "$(inside cat /run/tokenkeeper/token)" = "$unit_token" ] ||
  fail "the instances' start disturbed tokenkeeper.service (PID $unit_pid, now $(prop MainPID)) or its token"

note "an instance reads its own key and token alone; a reader let into one reads that token alone"
# A probe in each instance's sandbox: the template running another program,
# which says what it sees and reads, into a file that systemd opens for it.
cat >"$root/tk-isolation.sh" <<'EOF'
#!/bin/sh
# shellcheck disable=SC2046 # the names, one word each
echo "sees:" $(ls -A /etc/tokenkeeper)
for f in "$@"; do
  if cat "$f" >/dev/null 2>&1; then echo "reads $f"; else echo "cannot read $f"; fi
done
EOF
paths="/etc/tokenkeeper/a/key.pem /run/tokenkeeper-a/token /etc/tokenkeeper/b/key.pem /run/tokenkeeper-b/token"
paths="$paths /etc/tokenkeeper/key.json /run/tokenkeeper/token"
sed -e "s|^ExecStart=.*|ExecStart=/bin/sh /tk-isolation.sh $paths\nStandardOutput=truncate:/run/tk-isolation-%i|" \
  -e 's|^Type=notify|Type=oneshot|' -e '/^RuntimeDirectory/d' -e '/^Restart/d' >"$units/tk-isolation@.service" <<EOF
$(inside cat "$(iprop a FragmentPath)")
EOF
inside systemctl daemon-reload
for name in a b; do
  other=a
  [ $name = b ] || other=b
  inside systemctl start "tk-isolation@$name.service" ||
    fail "the probe in $name's sandbox: $(inside systemctl status --no-pager "tk-isolation@$name.service")"
  want="sees: $name
reads /etc/tokenkeeper/$name/key.pem
reads /run/tokenkeeper-$name/token
cannot read /etc/tokenkeeper/$other/key.pem
cannot read /run/tokenkeeper-$other/token
cannot read /etc/tokenkeeper/key.json
cannot read /run/tokenkeeper/token"
  got=$(inside cat "/run/tk-isolation-$name" | sort)
  [ "$got" = "$(printf '%s\n' "$want" | sort)" ] || fail "in tokenkeeper@$name's sandbox:
$got
want:
$want"
done
rm "$units/tk-isolation@.service" "$root/tk-isolation.sh"
inside systemctl daemon-reload
# A reader let in as README says for the unit's group, here a's.
inside useradd --system --no-create-home --shell /usr/sbin/nologin reader
inside usermod -a -G tokenkeeper-a reader
as_reader() { inside setpriv --reuid=reader --regid=reader --init-groups "$@"; }
[ "$(as_reader cat /run/tokenkeeper-a/token)" = "$token_a" ] ||
  fail "a member of group tokenkeeper-a cannot read /run/tokenkeeper-a/token"
for token in /run/tokenkeeper-b/token /run/tokenkeeper/token; do
  ! as_reader cat "$token" >/dev/null 2>&1 || fail "a member of group tokenkeeper-a reads $token"
done

note "an instance without its key's directory fails with the service's line, which README's -t filter shows"
inside systemd-sysusers --inline 'u tokenkeeper-c - "tokenkeeper c" /nonexistent' >/dev/null
sed 's|/etc/tokenkeeper/a/|/etc/tokenkeeper/c/|' "$root/etc/tokenkeeper/a.env" >"$root/etc/tokenkeeper/c.env"
! bound=200 inside systemctl start tokenkeeper@c.service 2>/dev/null || fail "tokenkeeper@c started without its key"
inside systemctl stop tokenkeeper@c.service
readme_run alert-instances "$operate_alert" </dev/null
readme_output alert-instances "journalctl -t" | grep -qF \
  "cannot mint a token: cannot read the key /etc/tokenkeeper/c/key.pem: open /etc/tokenkeeper/c/key.pem: no such file or directory" ||
  fail "README's journalctl -t shows not the instance's fatal line: $(readme_output alert-instances "journalctl -t" | tail -n 5)"
rm "$root/etc/tokenkeeper/c.env"

note "doc/systemd.md's drop-in points a path unit at an instance's token; a reader that cannot reload is restarted"
printf '%s\n' '[Service]' 'ExecStart=/bin/sleep infinity' >"$units/vendor-b.service"
mkdir -p "$units/tokenkeeper-reload@vendor-b.service.path.d"
printf '%s\n' '[Path]' 'PathChanged=' 'PathChanged=/run/tokenkeeper-b/token' \
  >"$units/tokenkeeper-reload@vendor-b.service.path.d/token.conf"
inside systemctl daemon-reload
inside systemctl start vendor-b.service tokenkeeper-reload@vendor-b.service.path
vendor_b_pid=$(inside systemctl show -p MainPID --value vendor-b.service)
reloads_before=$(reloads)
bound=200 inside systemctl restart tokenkeeper@b.service # a mint of b's
i=0
until [ "$(inside systemctl show -p MainPID --value vendor-b.service)" != "$vendor_b_pid" ] || [ $i -ge 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ "$(inside systemctl show -p MainPID --value vendor-b.service)" != "$vendor_b_pid" ] ||
  fail "b's mint did not restart vendor-b.service: $(inside systemctl status --no-pager 'tokenkeeper-reload@vendor-b.service.service' | tail -n 5)"
[ "$(reloads)" = "$reloads_before" ] || fail "b's mint reloaded the unit's reader too"
token_b=$(inside cat /run/tokenkeeper-b/token)

note "stopping one instance leaves the other and the unit running, and every token in place"
pid_b=$(iprop b MainPID)
inside systemctl stop tokenkeeper@a.service
[ "$(iprop a ActiveState)" = inactive ] || fail "tokenkeeper@a is $(iprop a ActiveState) after its stop"
[ "$(iprop b ActiveState)/$(iprop b SubState)" = active/running ] && [ "$(iprop b MainPID)" = "$pid_b" ] ||
  fail "stopping tokenkeeper@a touched tokenkeeper@b: $(iprop b ActiveState)/$(iprop b SubState), PID $pid_b then $(iprop b MainPID)"
[ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" = "$unit_pid" ] ||
  fail "stopping tokenkeeper@a touched tokenkeeper.service: $(prop ActiveState), PID $unit_pid then $(prop MainPID)"
[ "$(inside cat /run/tokenkeeper-b/token)" = "$token_b" ] || fail "stopping tokenkeeper@a changed b's token"
[ "$(inside cat /run/tokenkeeper/token)" = "$unit_token" ] || fail "stopping tokenkeeper@a changed the unit's token"
[ "$(inside cat /run/tokenkeeper-a/token 2>/dev/null)" = "$token_a" ] ||
  fail "the stopped instance's last token is gone (RuntimeDirectoryPreserve=yes keeps it)"

note "a reinstall, as an upgrade does, restarts the running instance and leaves the stopped one stopped"
dpkg_in -i /debs/new.deb || fail "dpkg -i (reinstall): $(cat "$WORK/dpkg.log")"
pid_b2=$(iprop b MainPID)
[ "$(iprop b ActiveState)" = active ] && [ "$pid_b2" != 0 ] && [ "$pid_b2" != "$pid_b" ] ||
  fail "the reinstall did not restart tokenkeeper@b ($(iprop b ActiveState), PID $pid_b, then $pid_b2)"
exe=$(inside readlink "/proc/$pid_b2/exe" || true)
case "$exe" in *deleted*) fail "tokenkeeper@b runs a deleted binary: $exe" ;; esac
[ "$(iprop a ActiveState)" = inactive ] || fail "the reinstall started the stopped tokenkeeper@a"
bound=200 inside systemctl start tokenkeeper@a.service 2>"$WORK/start.log" ||
  fail "systemctl start tokenkeeper@a: $(cat "$WORK/start.log")"

note "README's expiry check a month ahead: it fails, with an err line that README's -t filter shows"
expires=$(cat "$root/etc/tokenkeeper/key.expires")
date -u -d '+10 days' +%Y-%m-%dT%H:%M:%SZ >"$root/etc/tokenkeeper/key.expires"
if bound=60 inside env PATH=/tk-readme/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root /bin/sh -c "$operate_expiry" \
  >"$WORK/expiry-soon.log" 2>&1; then
  fail "README's expiry check passes 10 days before the key's expiry: $(cat "$WORK/expiry-soon.log")"
fi
printf '%s\n' "$expires" >"$root/etc/tokenkeeper/key.expires"
i=0
until readme_run alert-expiry "$operate_alert" </dev/null &&
  readme_output alert-expiry "journalctl -t" | grep -Eq 'tokenkeeper(\[[0-9]+\])?: the key expires within 30 days$' || [ $i -ge 20 ]; do
  sleep 0.5
  i=$((i + 1))
done
readme_output alert-expiry "journalctl -t" | grep -Eq 'tokenkeeper(\[[0-9]+\])?: the key expires within 30 days$' ||
  fail "README's journalctl -t shows no line of the expiry check: $(readme_output alert-expiry "journalctl -t" | tail -n 3)"

note "apt-get remove stops the service, the instances and the path units; purge removes the token directories and the instances' links"
pids="$(prop MainPID) $(iprop a MainPID) $(iprop b MainPID) $(iprop reports MainPID)"
links() { inside find /etc/systemd/system -type l \( -name 'tokenkeeper@*' -o -name 'tokenkeeper-reload@*' \); }
[ -n "$(links)" ] || fail "README's enable --now made no link"
apt_in remove -y -q tokenkeeper >"$WORK/apt.log" 2>&1 || fail "apt-get remove: $(cat "$WORK/apt.log")"
for pid in $pids; do
  inside sh -c "! kill -0 $pid 2>/dev/null" || fail "PID $pid (of $pids) runs on after apt-get remove"
done
[ "$(prop ActiveState)" != active ] || fail "the unit is active after apt-get remove"
for name in a b reports; do
  [ "$(iprop $name ActiveState)" != active ] || fail "tokenkeeper@$name is active after apt-get remove"
  inside test -f "/run/tokenkeeper-$name/token" || fail "apt-get remove took tokenkeeper@$name's last token (purge is for that)"
done
for reader in vendor.service vendor-b.service; do
  [ "$(inside systemctl show -p ActiveState --value "tokenkeeper-reload@$reader.path")" != active ] ||
    fail "tokenkeeper-reload@$reader.path is active after apt-get remove"
done
# README's line, as from a script: nobody answers a question.
readme_run purge "$purge" </dev/null
[ -z "$(links)" ] || fail "purge left the links: $(links)"
for dir in /run/tokenkeeper /run/tokenkeeper-a /run/tokenkeeper-b /run/tokenkeeper-reports; do
  ! inside test -e "$dir" || fail "purge left $dir"
done
for f in key.json key.expires env a/key.pem a.env b/key.pem b.env reports/key.json reports.env; do
  [ -f "$root/etc/tokenkeeper/$f" ] || fail "purge took the operator's /etc/tokenkeeper/$f"
done
for user in tokenkeeper tokenkeeper-a tokenkeeper-reports; do
  inside getent passwd "$user" >/dev/null || fail "purge removed the user $user"
done
kill "$standin_b_pid"
standin_b_pid=""

echo "nspawn: packages built and the container up in ${ready_seconds}s; whole test $(($(date +%s) - started))s"
echo "restart: RestartSec=$restart_usec; endpoint back picked up ${recovered}s after the failed start"
echo "one failure: $failure_lines journal lines, $failure_bytes bytes as journalctl shows them, $export_bytes bytes with all fields exported"
echo "a failure loop: one request every $loop_seconds s, $per_day requests and failures a day, $((per_day * failure_bytes / 1000)) kB a day as journalctl shows them, $((per_day * export_bytes / 1000)) kB with all fields"
