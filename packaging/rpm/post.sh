# As %systemd_post does: the service's user and group from the sysusers.d
# entry, systemd told of the new units, and on the first install the
# host's presets applied (RHEL's default preset leaves a new service
# disabled: it needs /etc/tokenkeeper/env and the key first). Nothing is
# started.
if command -v systemd-sysusers >/dev/null 2>&1; then
  systemd-sysusers tokenkeeper.conf
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
fi
if [ "$1" -eq 1 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --no-reload preset tokenkeeper.service >/dev/null 2>&1 || :
fi
