#!/bin/sh
# scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo
# and sleep, first on PATH: each row gives the dpkg status that every
# package of the build group has, how apt-get update answers, call by call,
# and what the script must then do. Nothing is installed and nothing waits.
#
#   install_deps_test.sh SOURCE_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../packaging/test_lib.sh"
script="$1/scripts/install-deps.sh"
fake="$scratch/bin"
mkdir "$fake"

# dpkg-query -W -f=FORMAT PACKAGE: FAKE_STATUS for any package, as dpkg
# prints ${Status}; "none" for a package dpkg does not know.
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
[ "$FAKE_STATUS" != none ] || { echo "dpkg-query: no packages found matching $3" >&2; exit 1; }
printf '%s\n' "$FAKE_STATUS"
SH
# apt-get: logs each call as "SUBCOMMAND DEBIAN_FRONTEND LOCK_TIMEOUT". The
# Nth update gives the Nth word of FAKE_UPDATE (the last one from then on):
# ok, lock (the lists' lock is held) or fail (any other error).
cat >"$fake/apt-get" <<'SH'
#!/bin/sh
timeout=none sub=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) case "$2" in DPkg::Lock::Timeout=*) timeout=${2#*=} ;; esac; shift ;;
    update | install) [ -n "$sub" ] || sub=$1 ;;
  esac
  shift
done
echo "$sub ${DEBIAN_FRONTEND:-unset} $timeout" >>"$FAKE_LOG"
[ "$sub" = update ] || exit 0
n=$(grep -c '^update ' "$FAKE_LOG")
answer=$(echo "$FAKE_UPDATE" | awk -v n="$n" '{ print $(n <= NF ? n : NF) }')
case "$answer" in
  ok) exit 0 ;;
  lock) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2 ;;
  *) echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease" >&2 ;;
esac
exit 100
SH
cat >"$fake/sudo" <<'SH'
#!/bin/sh
exec "$@"
SH
cat >"$fake/sleep" <<'SH'
#!/bin/sh
echo "sleep $*" >>"$FAKE_LOG"
SH
chmod +x "$fake"/*

# row STATUS UPDATE_ANSWERS EXIT CALLS: the script's exit status and the
# calls it made, in order (apt-get's subcommands and sleeps, as "update
# install" or "update sleep update install"). Every apt-get call must
# have been told to wait 600 s for the lock and to ask nothing.
failures=0
row() {
  : >"$scratch/log"
  status=0
  PATH="$fake:$PATH" FAKE_STATUS=$1 FAKE_UPDATE=$2 FAKE_LOG="$scratch/log" \
    sh "$script" build >"$scratch/out" 2>&1 || status=$?
  calls=$(awk '{ printf "%s%s", sep, $1; sep = " " }' "$scratch/log")
  if [ "$status" -ne "$3" ] || [ "$calls" != "$4" ]; then
    echo "FAIL: status '$1', updates '$2': exit $status and calls '$calls', want exit $3 and '$4':" >&2
    sed 's/^/  /' "$scratch/out" >&2
    failures=$((failures + 1))
  elif grep -v '^sleep ' "$scratch/log" | grep -vqx '[a-z]* noninteractive 600'; then
    echo "FAIL: status '$1', updates '$2': apt-get called as: $(cat "$scratch/log")" >&2
    failures=$((failures + 1))
  fi
}

# Present: nothing to do.
row 'install ok installed' ok 0 ''
row 'install ok triggers-pending' ok 0 ''
row 'install ok triggers-awaited' ok 0 ''
row 'hold ok installed' ok 0 ''
# Missing, or not fully installed: apt-get's work.
row none ok 0 'update install'
row 'unknown ok not-installed' ok 0 'update install'
row 'deinstall ok config-files' ok 0 'update install'
row 'install ok unpacked' ok 0 'update install'
row 'install ok half-configured' ok 0 'update install'
row 'install reinstreq half-installed' ok 0 'update install'
# The lists' lock held by another apt: tried again until it is free, up to
# 600 s, 5 s apart; any other failure ends the script at once.
row none 'lock lock ok' 0 'update sleep update sleep update install'
row none lock 100 "$(i=0; while [ $i -lt 120 ]; do printf 'update sleep '; i=$((i + 1)); done)update"
row none fail 100 'update'
row none 'lock fail' 100 'update sleep update'

[ "$failures" -eq 0 ] || fail "$failures rows"
echo "install_deps_test: every row held"
