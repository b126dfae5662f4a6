# shellcheck shell=sh
# As %systemd_preun does, on removal, not on an upgrade: stops and disables
# the service, and stops every instance of the template, before their
# binary and units go; the links that enabled instances of the templates go
# too, which would otherwise point at removed units.
if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
  systemctl --no-reload disable --now tokenkeeper.service >/dev/null 2>&1 || :
  systemctl stop 'tokenkeeper@*.service' 'tokenkeeper-reload@*.path' >/dev/null 2>&1 || :
fi
if [ "$1" -eq 0 ]; then
  for link in /etc/systemd/system/*.wants/tokenkeeper@*.service /etc/systemd/system/*.wants/tokenkeeper-reload@*.path; do
    if [ -L "$link" ]; then rm -f "$link"; fi
  done
fi
