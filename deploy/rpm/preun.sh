# On removal, not on an upgrade: stops and disables the service before its
# binary and unit go.
if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
  systemctl --no-reload disable --now tokenkeeper.service >/dev/null 2>&1 || :
fi
