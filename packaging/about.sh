#!/bin/sh
# Sourced by the packaging scripts: sets NAME, SUMMARY, DESCRIPTION,
# MAINTAINER, LICENSE and HOMEPAGE from packaging/about, and VERSION from
# the project() line of the top CMakeLists.txt. Needs $root, the checkout.
# shellcheck disable=SC2154 # $root is set by the script that sources this one
# shellcheck source=packaging/about
. "$root/packaging/about"
VERSION=$(sed -n 's/^project(tokenkeeper VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "about: no version in $root/CMakeLists.txt" >&2; exit 1; }
