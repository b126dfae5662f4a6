#!/bin/sh
# README's quick start on a fresh machine: a minimal Debian 12 root
# (mmdebstrap --variant=minbase, with git, make and ca-certificates alone
# added, which is what README says must be there first), a clone of the
# commit in it, and README's two commands run there as root, as README gives
# them, taken from it by heading and position: the first (the demo) until its
# first token is written, then stopped as Ctrl-C stops it, then the rest
# (the whole test suite). An edit of README that breaks a command, or a
# package that the dependency script fails to install, fails it. Ends with
# how long each part took.
#
# The root reaches the package registries as this machine does: apt's
# sources and its settings of how to fetch (every apt.conf file that sets
# Acquire::) are this machine's, the proxy variables of the environment are
# passed in, and this machine's own extra CA certificates
# (/usr/local/share/ca-certificates) are added to the root's trust store.
# The root shares this machine's network namespace (the tests' loopback).
#
# Everything it writes is under WORK_DIR: the bootstrapped root as a
# tarball, kept between runs as long as the sources, the settings and the
# package list it was made from are the same (WORK_DIR/cache), the root
# unpacked afresh each run (WORK_DIR/root, left for inspection) and the
# demo's output (WORK_DIR/demo.log). Its mounts (the root on itself, /proc,
# /sys, /dev, a tmpfs /run) are made in a mount and PID namespace of its
# own, so that they and every process left in the root vanish with it,
# whatever way it ends.
# Needs root.
#   scripts/fresh_root_test.sh SOURCE_DIR WORK_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
SRC=$(cd "$1" && pwd)
WORK=$2
case "$WORK" in /*) ;; *) WORK="$(pwd)/$WORK" ;; esac

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "fresh-root: $*" >&2; }

# shellcheck source=packaging/readme_block.sh
. "$SRC/packaging/readme_block.sh"
commands=$(readme_block "$SRC/README.md" "## Quick start" 1) || exit 1
demo=$(printf '%s\n' "$commands" | sed -n 1p)
rest=$(printf '%s\n' "$commands" | sed 1d)
[ -n "$rest" ] || fail "README's quick start has no command after the demo"

if [ "${TK_FRESH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (it bootstraps and enters a root file system)"
  command -v mmdebstrap >/dev/null 2>&1 || fail "no mmdebstrap: run scripts/install-deps.sh fresh"
  mkdir -p "$WORK"
  # --kill-child: should this process be killed, the namespace's first
  # process is too, and with it every process and mount inside.
  TK_FRESH_INSIDE=1 exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- "$0" "$SRC" "$WORK"
fi

root="$WORK/root"
demo_pid=""
started=$(date +%s)
cleanup() {
  status=$?
  set +e
  [ -z "$demo_pid" ] || kill -KILL "-$demo_pid" 2>/dev/null
  umount -R "$root" 2>/dev/null
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# What the root is made from: the suite, the packages and this machine's apt
# sources and fetch settings. The cached tarball is named by their hash.
suite=bookworm
include=git,make,ca-certificates
set --
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && set -- "$@" "$f"
done
[ $# -gt 0 ] || fail "this machine's apt has no sources (/etc/apt/sources.list*)"
sources=$*
aptopts=""
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && aptopts="$aptopts --aptopt=$f"
done
# shellcheck disable=SC2086 # the file lists, whose names have no spaces
key=$( (echo "$suite minbase $include" && cat $sources /dev/null ${aptopts:+$(echo "$aptopts" | sed 's/--aptopt=//g')}) |
  sha256sum | cut -c1-16)
tarball="$WORK/cache/debian12-minbase-$key.tar"
if [ ! -f "$tarball" ]; then
  note "bootstrapping Debian 12 (minbase, $include) into $tarball"
  mkdir -p "$WORK/cache"
  rm -f "$WORK/cache"/debian12-minbase-*.tar "$tarball.part"
  # shellcheck disable=SC2086
  mmdebstrap --mode=root --variant=minbase --include="$include" $aptopts \
    --format=tar "$suite" "$tarball.part" $sources >"$WORK/mmdebstrap.log" 2>&1 ||
    fail "mmdebstrap: $(tail -n 20 "$WORK/mmdebstrap.log")"
  mv "$tarball.part" "$tarball"
fi

# No mount of an earlier run can be left (they were all in its namespace),
# but the root is removed only when none is.
grep -qF " $root" /proc/self/mountinfo && fail "something is mounted under $root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xpf "$tarball"

# This machine's own CA certificates, for the registries' TLS (any https
# source).
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" /usr/sbin/update-ca-certificates >"$WORK/ca.log" 2>&1 ||
    fail "update-ca-certificates: $(cat "$WORK/ca.log")"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The root a mount of its own, as a machine's root is: unshare --mount, which
# the tests run, makes "/" private and fails where it is no mount point.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"

ready=$(date +%s)
commit=$(git -C "$SRC" rev-parse HEAD)
clone=/root/tokenkeeper
note "cloning $commit into $root$clone"
git clone --quiet --no-hardlinks --no-checkout "$SRC" "$root$clone"
git -C "$root$clone" checkout --quiet --detach "$commit"

# The environment a fresh login would have, with this machine's proxy
# settings (URLs: no spaces).
proxy_env=""
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  value=$(printenv "$v" || true)
  [ -z "$value" ] || proxy_env="$proxy_env $v=$value"
done
# in_root COMMAND [PREFIX...]: runs the shell command in the clone, in the
# root, through the prefix's command when given.
in_root() {
  command=$1
  shift
  # shellcheck disable=SC2086 # the list of assignments
  "$@" chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb $proxy_env /bin/sh -c "cd $clone && $command"
}

# The demo, in a process group of its own, until its first token; then the
# group is sent SIGINT, as Ctrl-C at a terminal sends it to the foreground
# group. (Without job control this shell's children are not group leaders,
# so setsid starts no second process: $! is the group's.)
note "running README's \`$demo\` until its first token (output in $WORK/demo.log)"
log="$WORK/demo.log"
in_root "$demo" exec setsid >"$log" 2>&1 &
demo_pid=$!
until grep -q 'token written to ' "$log"; do
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    status=0
    wait "$demo_pid" || status=$?
    demo_pid=""
    tail -n 30 "$log" >&2
    fail "\`$demo\` ended with status $status before its first token"
  fi
  sleep 1
done
note "the demo wrote its first token: $(grep -m1 'token written to ' "$log")"
kill -INT "-$demo_pid"
status=0
wait "$demo_pid" || status=$?
# Ctrl-C stops the demo and everything it started (its session), and its scratch
# directory goes with them. The group's first process ends first; the
# others' cleanup may take a moment (this shell, the namespace's first
# process, reaps them: a zombie is not counted).
live() { ps -o stat=,pid=,args= -s "$demo_pid" | awk '$1 !~ /^Z/'; }
i=0
while [ -n "$(live)" ]; do
  [ $i -lt 300 ] || fail "a process of the demo outlived Ctrl-C by 30 s: $(live)"
  sleep 0.1
  i=$((i + 1))
done
demo_pid=""
left=$(find "$root/tmp" -maxdepth 1 -name 'tokenkeeper-demo-*')
[ -z "$left" ] || fail "the demo left its scratch directory: $left"
note "Ctrl-C stopped the demo (status $status)"

demo_done=$(date +%s)

note "running README's \`$rest\`"
# Its output is kept (WORK_DIR/test.log) for the list of tests that did not
# run. In CI this is the suite's one run: a test skipped here (where the root
# lacks what it needs, as a root that is no mount point lacks what unshare
# needs) is run nowhere, and so fails the check.
{
  status=0
  in_root "$rest" 2>&1 || status=$?
  echo "$status" >"$WORK/test.status"
} | tee "$WORK/test.log"
status=$(cat "$WORK/test.status")
[ "$status" -eq 0 ] || fail "\`$rest\` failed with status $status in the fresh root"
skipped=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]][[:space:]]*[0-9][0-9]* - //p' "$WORK/test.log")
[ -z "$skipped" ] || fail "tests that did not run in the fresh root (their reasons are in $root$clone/build/Testing/Temporary/LastTest.log): $(printf '%s\n' "$skipped" | paste -sd ';' -)"
now=$(date +%s)
note "README's quick start passed in a fresh Debian 12 root: the root in $((ready - started))s, the demo to its first token and Ctrl-C in $((demo_done - ready))s, the rest in $((now - demo_done))s"
