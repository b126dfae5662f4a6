#!/bin/sh
# The package under a real systemd: boots this machine's own systemd in
# systemd-nspawn on an overlay of its root file system (lower /, upper in
# WORK_DIR, so nothing is written elsewhere), installs the package there
# with dpkg and runs the unit against the stand-in identity provider,
# which listens on the host's loopback (the container shares the host's
# network). Asserts what an operator relies on:
#   - a fresh install makes the user and neither enables nor starts the unit;
#   - `systemctl start` returns once the first token is in place (the
#     stand-in holds its first answer back), and the status is the line;
#   - the journal has the lines at their priorities;
#   - the running service has no_new_privs and a seccomp filter of its own
#     on top of the unit's (nspawn's own filter refuses Landlock, which the
#     end-to-end tests check outside it);
#   - an upgrade to a rebuilt package of a higher version restarts the
#     running service (a new PID, the new binary);
#   - with the endpoint down `systemctl start` fails, `journalctl -p err`
#     shows the fatal line, and systemd restarts the unit by itself: once the
#     endpoint is back the service is up again within two minutes;
#   - README's drop-ins: the token's directory for another group, an alert
#     at each failure;
#   - `apt-get remove` stops the service, `apt-get purge` removes the token
#     directory and keeps the operator's key and the user.
# Prints the journal's cost of one failure and the restart's timing.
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

started=$(date +%s)
machine="tk-test-$$"
root="$WORK/overlay/root"
debs="$WORK/debs"
nspawn_pid=""
standin_pid=""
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
  umount "$root" 2>/dev/null
  [ $status -eq 0 ] || { note "console (last lines):"; tail -n 30 "$WORK/console.log" >&2; }
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# nspawn keeps state under /run/systemd/nspawn: a /run of the test's own.
mount -t tmpfs -o mode=0755 tmpfs /run

# Two packages: the project's version, as package.sh makes it, and a
# rebuild above it.
rm -rf "$debs" && mkdir -p "$debs"
note "building the package and a rebuild of a higher version"
deb1=$("$SRC/packaging/deb/package.sh" "$WORK/deb1" 2>"$WORK/package1.log") || fail "package: $(tail "$WORK/package1.log")"
v1=$(dpkg-deb -f "$deb1" Version)
v2="$v1+rebuild1"
deb2=$(DEB_VERSION="$v2" "$SRC/packaging/deb/package.sh" "$WORK/deb2" 2>"$WORK/package2.log") ||
  fail "package $v2: $(tail "$WORK/package2.log")"
cp "$deb1" "$debs/old.deb"
cp "$deb2" "$debs/new.deb"

# The key, the stand-in on the host's loopback, the settings.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
openssl pkey -in "$WORK/key.pem" -pubout -out "$WORK/pub.pem"
standin() { # SCRIPT: starts the stand-in with that script of actions
  rm -f "$WORK/port" "$WORK/requests.jsonl"
  printf '%s\n' "$1" >"$WORK/script.json"
  /usr/bin/python3 "$SRC/tools/standin_idp.py" --bind 127.0.0.1 --port "${port:-0}" \
    --port-file "$WORK/port" --public-key "$WORK/pub.pem" --issuer https://issuer.test \
    --user-id machine-user --request-log "$WORK/requests.jsonl" --script "$WORK/script.json" \
    --max-seconds 600 >"$WORK/standin.log" 2>&1 &
  standin_pid=$!
  i=0
  while [ ! -s "$WORK/port" ]; do
    [ $i -lt 100 ] || fail "the stand-in did not start: $(cat "$WORK/standin.log")"
    sleep 0.1
    i=$((i + 1))
  done
  port=$(cat "$WORK/port")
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
mkdir -p "$WORK/overlay/upper" "$WORK/overlay/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/overlay/upper,workdir=$WORK/overlay/work" "$root" ||
  fail "cannot mount an overlay of / under $WORK"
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

note "booting systemd in systemd-nspawn"
systemd-nspawn --quiet --directory="$root" --machine="$machine" --boot --register=no --keep-unit \
  --link-journal=no --console=read-only --bind-ro="$debs:/debs" -- systemd.unit=basic.target \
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

# prop PROPERTY: one property of the unit.
prop() { inside systemctl show -p "$1" --value tokenkeeper.service; }

note "fresh install"
inside dpkg -i /debs/old.deb >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$WORK/dpkg.log")"
inside getent passwd tokenkeeper >/dev/null || fail "the install made no user tokenkeeper"
[ "$(prop UnitFileState)" = disabled ] || fail "a fresh install enabled the unit: $(prop UnitFileState)"
[ "$(prop ActiveState)" = inactive ] || fail "a fresh install started the unit: $(prop ActiveState)"

# The operator's part, as README gives it.
mkdir -p "$root/etc/tokenkeeper"
cp "$WORK/key.pem" "$root/etc/tokenkeeper/key.pem"
cat >"$root/etc/tokenkeeper/env" <<EOF
TOKEN_URL=http://127.0.0.1:$port/oauth/v2/token
ISSUER=https://issuer.test
USER_ID=machine-user
KEY_FILE=/etc/tokenkeeper/key.pem
OUT=/run/tokenkeeper/token
EOF
inside chown root:tokenkeeper /etc/tokenkeeper /etc/tokenkeeper/env
inside chown tokenkeeper:tokenkeeper /etc/tokenkeeper/key.pem
inside chmod 0750 /etc/tokenkeeper
inside chmod 0640 /etc/tokenkeeper/env
inside chmod 0400 /etc/tokenkeeper/key.pem

note "systemctl start waits for the first token"
t0=$(date +%s)
bound=200 inside systemctl start tokenkeeper.service 2>"$WORK/start.log" ||
  fail "systemctl start: $(cat "$WORK/start.log"); $(inside journalctl -u tokenkeeper --no-pager | tail)"
# (The container has a /run of its own: its files are read from inside.)
token=$(inside cat /run/tokenkeeper/token 2>/dev/null || true)
issued=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$WORK/requests.jsonl" | tail -n 1)
[ -n "$issued" ] && [ "$token" = "$issued" ] ||
  fail "systemctl start returned ($(($(date +%s) - t0)) s) before the token was written"
[ "$(prop StatusText)" = "token written to /run/tokenkeeper/token, next mint in 48m0s" ] ||
  fail "status: $(prop StatusText)"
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

note "the token's directory for another group, the key still readable (README's drop-in)"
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
inside dpkg -i /debs/new.deb >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i (upgrade): $(cat "$WORK/dpkg.log")"
[ "$(inside dpkg-query -W -f '${Version}' tokenkeeper)" = "$v2" ] || fail "not upgraded to $v2"
pid2=$(prop MainPID)
[ "$(prop ActiveState)" = active ] || fail "after the upgrade the unit is $(prop ActiveState)"
[ "$pid2" != 0 ] && [ "$pid2" != "$pid1" ] || fail "the upgrade did not restart the service (PID $pid1, then $pid2)"
exe=$(inside readlink "/proc/$pid2/exe" || true)
case "$exe" in *deleted*) fail "the service runs a deleted binary: $exe" ;; esac

note "with the endpoint down, systemctl start fails and the journal has the error"
inside systemctl stop tokenkeeper.service
standin_stop
fail_at=$(date +%s)
if bound=200 inside systemctl start tokenkeeper.service 2>"$WORK/start.log"; then
  fail "systemctl start succeeded with the endpoint down"
fi
errors=$(inside journalctl -u tokenkeeper.service -p err -o cat --no-pager)
echo "$errors" | grep -Eq '^[0-9/]{10} [0-9:]{8} cannot mint a token: ' || fail "journalctl -p err shows no fatal line: $errors"
status_text=$(prop StatusText)
case "$status_text" in "cannot mint a token: "*) ;; *) fail "the status after the failure: $status_text" ;; esac
restart_usec=$(prop RestartUSec)

note "the endpoint back: systemd restarts the service by itself (bounded: 150 s)"
standin '[{}]'
deadline=$(($(date +%s) + 150))
while [ "$(prop ActiveState)" != active ] || [ "$(prop SubState)" != running ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "not restarted within 150 s: $(prop ActiveState)/$(prop SubState)"
  sleep 1
done
recovered=$(($(date +%s) - fail_at))
[ "$recovered" -le 120 ] || fail "the fixed cause was picked up after $recovered s, more than two minutes"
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
# A failure loop turns once per restart interval, as measured above.
per_day=$((86400 / recovered))

note "README's alert drop-in runs at every failure, also while restarts go on"
# (OnFailure= would not: systemd 252 runs it only when no restart follows.)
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

note "apt-get remove stops the service; purge removes the token directory"
pid=$(prop MainPID)
inside apt-get remove -y -q tokenkeeper >"$WORK/apt.log" 2>&1 || fail "apt-get remove: $(cat "$WORK/apt.log")"
inside sh -c "! kill -0 $pid 2>/dev/null" || fail "the service (PID $pid) runs on after apt-get remove"
[ "$(prop ActiveState)" != active ] || fail "the unit is active after apt-get remove"
inside apt-get purge -y -q tokenkeeper >"$WORK/apt.log" 2>&1 || fail "apt-get purge: $(cat "$WORK/apt.log")"
! inside test -e /run/tokenkeeper || fail "purge left /run/tokenkeeper"
[ -f "$root/etc/tokenkeeper/key.pem" ] && [ -f "$root/etc/tokenkeeper/env" ] || fail "purge took the operator's key or settings"
inside getent passwd tokenkeeper >/dev/null || fail "purge removed the user"

echo "nspawn: packages built and the container up in ${ready_seconds}s; whole test $(($(date +%s) - started))s"
echo "restart: RestartSec=$restart_usec; endpoint back picked up ${recovered}s after the failed start"
echo "one failure: $failure_lines journal lines, $failure_bytes bytes as journalctl shows them, $export_bytes bytes with all fields exported"
echo "a failure loop: $per_day failures a day, $((per_day * failure_bytes / 1000)) kB a day as journalctl shows them, $((per_day * export_bytes / 1000)) kB with all fields"
