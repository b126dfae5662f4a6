#!/bin/sh
# Sourced by what is made from a lean build's staged tree (the tarball, the
# RPM, the image): staged_tree WHO LEAN_BUILD ARCH prints the absolute path
# of LEAN_BUILD/staged, or, naming WHO, fails unless LEAN_BUILD is a lean
# build for ARCH that build.sh has staged.
staged_tree() {
  # shellcheck disable=SC2015 # fails unless all the tests hold, as meant
  [ -f "$2/staged/bin/tokenkeeper" ] && [ -f "$2/build-info" ] ||
    { echo "$1: no $2/staged: build it with make lean LEAN_ARCH=$3" >&2; exit 1; }
  grep -q "^tokenkeeper .* lean $3\$" "$2/build-info" ||
    { echo "$1: $2 is not a lean build for $3 ($(head -n 1 "$2/build-info"))" >&2; exit 1; }
  (cd "$2/staged" && pwd)
}
