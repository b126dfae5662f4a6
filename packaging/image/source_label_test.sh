#!/bin/sh
# The image's source label (packaging/image/source_label.sh): packaging/about's
# homepage by default, a given https:// URL as it is, and every other value
# refused with its line, exit status 2 and without the value itself in it.
#   source_label_test.sh CHECKOUT
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
root=$1
label=$root/packaging/image/source_label.sh
. "$root/packaging/about.sh"

out=$(env -u IMAGE_SOURCE "$label" 2>"$scratch/err") || fail "no IMAGE_SOURCE: exit $?: $(cat "$scratch/err")"
[ "$out" = "$HOMEPAGE" ] || fail "no IMAGE_SOURCE gave $out, not packaging/about's $HOMEPAGE"

# Accepted as given.
for url in https://git.example.org/team/tokenkeeper https://git.example.org:8443/tokenkeeper.git \
  'https://example.org/a?ref=x@y' https://example.org/user@host/repo 'https://[::1]/repo'; do
  out=$(IMAGE_SOURCE=$url "$label" 2>"$scratch/err") || fail "$url refused: $(cat "$scratch/err")"
  [ "$out" = "$url" ] || fail "$url gave the label $out"
done

# Refused: VALUE|the reason's words. SECRET stands for what must not be shown.
while IFS='|' read -r url reason; do
  [ -n "$url" ] || continue
  if IMAGE_SOURCE=$url "$label" >"$scratch/out" 2>"$scratch/err"; then
    fail "$url accepted as $(cat "$scratch/out")"
  else
    status=$?
  fi
  [ "$status" -eq 2 ] || fail "$url: exit status $status, not 2"
  [ ! -s "$scratch/out" ] || fail "$url: a label printed although refused: $(cat "$scratch/out")"
  want="image: IMAGE_SOURCE $reason: refused (the label is published in every image)"
  [ "$(cat "$scratch/err")" = "$want" ] || fail "$url: said $(cat "$scratch/err"), not: $want"
  ! grep -q SECRET "$scratch/err" || fail "$url: the refusal shows the value"
done <<'ROWS'
https://gitlab-ci-token:SECRET@git.example.org/team/tokenkeeper.git|carries user information (a name or token before @ in the host part)
https://SECRET@git.example.org/tokenkeeper|carries user information (a name or token before @ in the host part)
http://ci:SECRET@git.example.org/tokenkeeper|carries user information (a name or token before @ in the host part)
ssh://git@git.example.org/SECRET.git|carries user information (a name or token before @ in the host part)
git@git.example.org:team/SECRET.git|is not an https:// URL
http://git.example.org/SECRET|is not an https:// URL
file:///srv/git/SECRET|is not an https:// URL
/srv/git/SECRET|is not an https:// URL
HTTPS://git.example.org/SECRET|is not an https:// URL
https:///SECRET|names no host
https://git.example.org/SECRET two|holds a blank or a control character
ROWS
# A line break inside the value, which would split the build's line.
if IMAGE_SOURCE="https://git.example.org/SECRET
forged" "$label" >/dev/null 2>"$scratch/err"; then fail "a value with a line break accepted"; fi
grep -q "holds a blank or a control character" "$scratch/err" || fail "a line break: $(cat "$scratch/err")"
echo "source label: default, 5 accepted, 12 refused"
