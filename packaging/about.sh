#!/bin/sh
# Sourced by the packaging scripts: sets NAME, SUMMARY, DESCRIPTION,
# MAINTAINER, LICENSE and HOMEPAGE from packaging/about, and VERSION from
# the project() line of the top CMakeLists.txt. Needs $root, the checkout.
# shellcheck source=packaging/about
. "$root/packaging/about"
VERSION=$(sed -n 's/^project(tokenkeeper VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "about: no version in $root/CMakeLists.txt" >&2; exit 1; }
