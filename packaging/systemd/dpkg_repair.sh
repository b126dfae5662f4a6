#!/bin/sh
# Brings the package database of the nspawn test's container, a copy of the
# host's, to a state that dpkg and apt accept, whatever state the host was
# in when it was copied: a dpkg run cut short or still going there leaves a
# journal in /var/lib/dpkg/updates (apt then refuses: "dpkg was
# interrupted") and packages unpacked or half-configured (apt configures
# them again at each run, and fails with them when their scripts fail).
#   1. `dpkg --configure -a` takes the journal in and configures what it can;
#   2. what is still not fully installed (scripts that fail here too, an
#      unpacking cut short) is marked installed in this copy of the
#      database: the test uses none of it, and only its state was wrong.
# No service starts meanwhile (policy-rc.d): the container shares the
# host's network. A package lock held in the container is waited for, up
# to two minutes. Prints each package it marked; fails if any package is
# still not fully installed or the journal is not empty.
#   dpkg_repair.sh   (as root, in the container)
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
db=/var/lib/dpkg
# No question may wait for an answer: a changed configuration file is kept.
export DEBIAN_FRONTEND=noninteractive

note() { echo "dpkg-repair: $*" >&2; }

# dpkg_waiting LOG ARGS...: dpkg ARGS, again while another process holds a
# lock of the database (as apt's DPkg::Lock::Timeout does).
dpkg_waiting() {
  log=$1
  shift
  deadline=$(($(date +%s) + 120))
  until dpkg "$@" </dev/null >"$log" 2>&1; do
    grep -q 'was locked by another process' "$log" && [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 1
  done
}

# broken: "PACKAGE ARCHITECTURE" of each package not fully installed (a
# flag other than ok, a state other than installed, config-files and
# not-installed), one a line.
broken() {
  dpkg-query -W -f '${Package} ${Architecture} ${Status}\n' | awk '
    $4 != "ok" || ($5 != "installed" && $5 != "config-files" && $5 != "not-installed") { print $1, $2 }'
}

policy=/usr/sbin/policy-rc.d
printf '#!/bin/sh\nexit 101\n' >"$policy"
chmod 0755 "$policy"
log=$(mktemp)
trap 'rm -f "$policy" "$log"' EXIT

if ! dpkg_waiting "$log" --force-confdef --force-confold --configure -a; then
  # A lock still held is no state to mend: nothing may be marked then.
  ! grep -q 'was locked by another process' "$log" || { note "$(cat "$log")"; exit 1; }
  note "dpkg --configure -a left some packages unconfigured: $(grep -E '^ |^dpkg: error' "$log" | tr -s ' \n' ' ')"
fi
marked=$(broken)
if [ -n "$marked" ]; then
  # Their paragraphs as dpkg writes an installed package's: the flag ok,
  # the state installed, no trigger fields (those belong to other states).
  # Nothing else runs dpkg in the container yet: the test has not begun.
  echo "$marked" | awk '
    FNR == NR { want[$1 " " $2] = 1; next }
    /^Package: / { pkg = $2 }
    /^Architecture: / { arch = $2 }
    /^$/ { flush(); print; next }
    { lines[++n] = $0 }
    END { flush() }
    function flush(   i, w) {
      hit = (pkg " " arch) in want
      for (i = 1; i <= n; i++) {
        if (hit && lines[i] ~ /^Status: /) {
          split(lines[i], w, " ")
          lines[i] = "Status: " w[2] " ok installed"
        }
        if (hit && lines[i] ~ /^Triggers-(Pending|Awaited):/) continue
        print lines[i]
      }
      n = 0; pkg = ""; arch = ""
    }' - "$db/status" >"$db/status.repair"
  mv "$db/status.repair" "$db/status"
  echo "$marked" | while read -r pkg arch; do note "marked installed: $pkg ($arch)"; done
fi

left=$(broken)
[ -z "$left" ] || { note "still not fully installed: $(echo "$left" | tr '\n' ' ')"; exit 1; }
for entry in "$db"/updates/*; do
  case ${entry##*/} in
    *[!0-9]*) ;;
    *) note "the journal is not empty: $entry"; exit 1 ;;
  esac
done
