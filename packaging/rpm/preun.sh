# As %systemd_preun does, on removal, not on an upgrade: stops and disables
# the service, and stops every instance of the template, before their
# binary and units go.
if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
  systemctl --no-reload disable --now tokenkeeper.service >/dev/null 2>&1 || :
  systemctl stop 'tokenkeeper@*.service' >/dev/null 2>&1 || :
fi
