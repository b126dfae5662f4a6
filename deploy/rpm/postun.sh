# Lets systemd forget the removed unit (and see the new one on an upgrade).
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
fi
