# shellcheck shell=sh
# As %systemd_post does: the service's user and group from the sysusers.d
# entry (saying whether they are there, or why not), systemd told of the new units, and on the first install the
# host's presets applied (RHEL's default preset leaves a new service
# disabled: it needs /etc/tokenkeeper/env and the key first). Nothing is
# started.
if ! command -v systemd-sysusers >/dev/null 2>&1; then
  echo "tokenkeeper: no systemd-sysusers on this host: the user and group tokenkeeper were not made; make them as /usr/lib/sysusers.d/tokenkeeper.conf says (useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /sbin/nologin tokenkeeper) before starting the service" >&2
elif systemd-sysusers tokenkeeper.conf; then
  echo "tokenkeeper: the user and group tokenkeeper are in place (systemd-sysusers tokenkeeper.conf)"
else
  echo "tokenkeeper: systemd-sysusers could not make the user and group tokenkeeper (its reason above): the service cannot start until they exist" >&2
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
fi
if [ "$1" -eq 1 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --no-reload preset tokenkeeper.service >/dev/null 2>&1 || :
fi
