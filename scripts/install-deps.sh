#!/bin/sh
# Installs the Debian packages for what is asked, by group:
#
#   build     compiling the service (the default when no group is named)
#   demo      what `make demo` adds: openssl for the throwaway key, the
#             stand-in identity provider's Python
#   test      what the test suite adds: GoogleTest, Google Benchmark,
#             nlohmann-json (the tests' independent JSON reader), the
#             stand-in, nginx and curl that the tests run against
#   package   what building and checking the Debian package and the
#             deployment files adds: dpkg-buildpackage, debhelper and
#             lintian for the package, build-essential (which
#             dpkg-checkbuilddeps requires of every build, and which a
#             minimal Debian lacks), file for its checks,
#             systemd-analyze and systemd-sysusers, groff and man
#             for the manual page, Python 3 with PyYAML and jsonschema for
#             the Kubernetes check
#   nspawn    systemd-nspawn (systemd-container), to boot the machine's own
#             systemd in a container for the service's systemd test, and
#             jq, which README's operator quick start runs there (the
#             container's packages are the machine's)
#   fresh     mmdebstrap, which makes the minimal Debian 12 root in which
#             `make test-fresh` runs README's two commands
#   fuzz      clang and libFuzzer, nlohmann-json (the fuzz targets' oracle)
#   valgrind  valgrind, for the soak under memcheck
#   lean      what the lean build adds: dpkg-source for Debian's curl
#             source, static nghttp2 and zlib
#   image     buildah, for the container image, and openssl, which hashes
#             the trust store made from Debian's ca-certificates package
#   rpm       rpmbuild (Debian's rpm), for CPack's RPM of the lean binary,
#             and rpm to install it into a scratch root in its test
#   release   what `make release` adds beside the lean, image, package and
#             rpm groups: git for the commit's time, gnupg to sign SHA256SUMS
#             and the RPMs, locales for the translated locale release-check
#             compiles into its own directory (localedef's sources), skopeo
#             and jq, which read the image archive's platforms
#   cross     the arm64 lean build and its tests under emulation: adds the
#             dpkg architecture arm64 (apt then also fetches arm64 package
#             lists), Debian's aarch64 cross compiler
#             (crossbuild-essential-arm64), OpenSSL, nghttp2 and zlib for
#             arm64 (libssl-dev:arm64, libnghttp2-dev:arm64,
#             zlib1g-dev:arm64, with libc6:arm64 beneath them) and
#             qemu-user-static, which the tests and the image test call by
#             name; no binfmt_misc handler is registered (binfmt-support, a
#             mere recommendation, stays out)
#   lint      clang-tidy, clang-format and shellcheck, for `make lint`
#
# The service itself needs at run time only libc6, libstdc++6, libssl3,
# libcurl4 and a CA bundle (ca-certificates); the package's Depends are
# computed from the binary. Skips what is present; runs apt-get update at
# most once (tried again only while another apt holds the package lists);
# waits up to 600 s for another apt's locks; uses sudo when not root.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C

[ $# -eq 0 ] && set -- build

packages=""
need_arm64=""
for group in "$@"; do
  case "$group" in
    build) extra="cmake ninja-build g++ make pkg-config libssl-dev libcurl4-openssl-dev" ;;
    demo) extra="openssl python3 python3-cryptography" ;;
    test) extra="nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev ca-certificates openssl curl python3 python3-cryptography nginx-light strace" ;;
    package) extra="dpkg-dev build-essential debhelper lintian file systemd groff-base man-db python3 python3-yaml python3-jsonschema" ;;
    nspawn) extra="systemd systemd-container jq" ;;
    fresh) extra="mmdebstrap" ;;
    fuzz) extra="clang-14 libclang-rt-14-dev nlohmann-json3-dev" ;;
    valgrind) extra="valgrind" ;;
    lean) extra="dpkg-dev libnghttp2-dev zlib1g-dev libssl-dev" ;;
    image) extra="buildah openssl" ;;
    rpm) extra="rpm file" ;;
    release) extra="git gnupg locales skopeo jq" ;;
    cross)
      extra="crossbuild-essential-arm64 libssl-dev:arm64 libnghttp2-dev:arm64 zlib1g-dev:arm64 qemu-user-static dpkg-dev"
      need_arm64=1
      ;;
    lint) extra="clang-tidy clang-format python3 shellcheck" ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
  packages="$packages $extra"
done

# A package is present when dpkg has it installed, whatever is wanted of
# it (a held one too) and also while its triggers wait to run: another
# package's installation leaves them pending until the triggering package is
# configured, and apt would do nothing for it. One line per architecture
# installed.
present() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null |
    grep -Eq '^[a-z]+ ok (installed|triggers-pending|triggers-awaited)$'
}

missing=""
for p in $packages; do
  case " $missing " in *" $p "*) continue ;; esac
  present "$p" || missing="$missing $p"
done

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

# Another apt (an unattended upgrade, a second build) may hold the locks for
# a while: wait for it rather than fail. apt-get waits for dpkg's lock when
# told to, but not for the package lists' lock that update takes, so update
# is tried again while that one is held, as long in all.
lock_wait=600
apt_get() {
  $SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C \
    apt-get -o "DPkg::Lock::Timeout=$lock_wait" "$@"
}
apt_update() {
  err=$(mktemp)
  waited=0
  while :; do
    status=0
    apt_get update -q 2>"$err" || status=$?
    cat "$err" >&2
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$err" ||
      [ "$waited" -ge "$lock_wait" ]; then
      rm -f "$err"
      return "$status"
    fi
    echo "install-deps: another apt holds the package lists; waiting" >&2
    sleep 5
    waited=$((waited + 5))
  done
}

# The :arm64 packages exist for apt only once dpkg knows the architecture;
# its package lists then need fetching even if the rest are current.
if [ -n "$need_arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-deps: adding the dpkg architecture arm64" >&2
  $SUDO dpkg --add-architecture arm64
fi

if [ -n "$missing" ]; then
  echo "install-deps: installing$missing" >&2
  apt_update
  # shellcheck disable=SC2086
  apt_get install -y -q --no-install-recommends $missing
fi
