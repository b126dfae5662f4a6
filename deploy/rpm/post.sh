# Makes the service's user and group from the sysusers.d entry and lets
# systemd see the unit. The unit is neither enabled nor started: it needs
# /etc/tokenkeeper/env and the key first.
if command -v systemd-sysusers >/dev/null 2>&1; then
  systemd-sysusers tokenkeeper.conf
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
fi
