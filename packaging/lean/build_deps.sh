#!/bin/sh
# Prints the installed Debian packages the lean build for ARCH is made
# with, one line each, sorted: "build-dependency PACKAGE:ARCH VERSION".
# They are the packages of every file components.sh lists (the libraries
# linked in and their headers' packages: libssl-dev, libnghttp2-dev,
# zlib1g-dev, libstdc++, libgcc, libc6-dev), the compiler's driver, its
# cc1 and cc1plus, the assembler and the linker for ARCH, the C library's
# and the kernel's headers of ARCH, and CMake and Ninja.
#
# build.sh keys its libcurl cache and its build directory on this list, so
# that a package upgraded since (a security update of libssl-dev, a new
# compiler) rebuilds both from scratch: dpkg gives installed files the
# package's own times, older than objects already built, so make and ninja
# would not see the change. build_info.sh records the list too, which a
# later rebuild of a release installs again.
#
# Usage: packaging/lean/build_deps.sh ARCH
set -eu
here=$(cd "$(dirname "$0")" && pwd)
arch=$1
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cxx=$triplet-g++

# The package holding FILE (after symbolic links), as dpkg -S names it.
owner() {
  path=$(realpath "$1")
  line=$(LC_ALL=C dpkg-query -S "$path" 2>/dev/null | head -n 1) ||
    { echo "build_deps: $path belongs to no installed package" >&2; exit 1; }
  echo "${line%%: *}"
}
tool() {
  path=$(command -v "$1") || { echo "build_deps: no $1" >&2; exit 1; }
  owner "$path"
}

components=$("$here/components.sh" "$arch")
list=$(mktemp)
trap 'rm -f "$list"' EXIT
{
  printf '%s\n' "$components" | while read -r _ _ package _; do
    [ "$package" = source:curl ] || echo "$package"
  done
  tool "$cxx"
  tool "$triplet-gcc"
  owner "$("$cxx" -print-prog-name=cc1)"
  owner "$("$cxx" -print-prog-name=cc1plus)"
  tool "$triplet-as"
  tool "$triplet-ld"
  tool cmake
  tool ninja
  for p in "libc6-dev:$arch" "linux-libc-dev:$arch"; do
    LC_ALL=C dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' && echo "$p"
  done
} >"$list"
# shellcheck disable=SC2046 # one package a word
LC_ALL=C dpkg-query -W -f='build-dependency ${Package}:${Architecture} ${Version}\n' $(LC_ALL=C sort -u "$list") |
  LC_ALL=C sort -u
