# shellcheck shell=sh
# As %systemd_postun_with_restart does: lets systemd forget the removed
# units or see the new ones; after an upgrade, restarts the service and
# each instance that runs, so that the new binary serves.
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  if [ "$1" -ge 1 ]; then
    systemctl try-restart tokenkeeper.service 'tokenkeeper@*.service' >/dev/null 2>&1 || :
  fi
fi
