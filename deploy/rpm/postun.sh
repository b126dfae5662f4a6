# Lets systemd forget the removed unit or see the new one; after an upgrade,
# restarts the service if it runs, so that the new binary serves.
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  if [ "$1" -ge 1 ]; then
    systemctl try-restart tokenkeeper.service >/dev/null 2>&1 || :
  fi
fi
