#!/bin/sh
# Installs every Debian package that building, testing, benchmarking and the
# demo need. Skips what is present; runs apt-get update at most once.
set -eu

PACKAGES="
cmake
ninja-build
g++
make
pkg-config
ca-certificates
openssl
libssl-dev
libcurl4-openssl-dev
nlohmann-json3-dev
libgtest-dev
libgmock-dev
googletest
libbenchmark-dev
curl
python3
python3-cryptography
nginx-light
valgrind
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

# Extra groups of packages for the heavier checks, asked for by name.
for group in "$@"; do
  case "$group" in
    fuzz) extra="clang-14 libclang-rt-14-dev" ;;
    valgrind) extra="valgrind" ;;
    lean) extra="dpkg-dev libnghttp2-dev zlib1g-dev libssl-dev" ;;
    image) extra="buildah" ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
  for p in $extra; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing="$missing $p"
    fi
  done
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "install-deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
