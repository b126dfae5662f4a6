# The two commands of the quick start, and the heavier checks CI also runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: build test demo package test-systemd sanitize fuzz lint clean

# The development build: the service, its tests and benchmarks.
build:
	./scripts/install-deps.sh build test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Every test, the package and the deployment files' checks included.
test:
	./scripts/install-deps.sh build test package
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The service alone (no test libraries needed), then the demo against it.
demo:
	./scripts/install-deps.sh build demo
	cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOKENKEEPER_TESTS=OFF
	cmake --build build-demo -j $(JOBS) --target tokenkeeper
	./scripts/demo.sh build-demo

# The Debian package, in build-deb/.
package:
	./scripts/install-deps.sh build package
	./packaging/deb/package.sh build-deb

# The package under a real systemd, booted in systemd-nspawn on an overlay
# of this machine's root; everything it writes stays in build-systemd/.
# Needs root.
test-systemd:
	./scripts/install-deps.sh build package demo nspawn
	./packaging/systemd/nspawn_test.sh . build-systemd

# README's two commands as written (the demo until its first token, then the
# suite) in a minimal Debian 12 root bootstrapped from the registry with only
# git, make and ca-certificates, which is what a fresh machine has
# (scripts/fresh_root_test.sh); everything it writes stays in build-fresh/.
# Needs root.
.PHONY: test-fresh
test-fresh:
	./scripts/install-deps.sh fresh
	./scripts/fresh_root_test.sh . build-fresh

.PHONY: clean-fresh
clean: clean-fresh
clean-fresh:
	rm -rf build-fresh

# The test suite again under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report fails its test. The tokenkeeper binary
# that the end-to-end tests start is sanitized too, with the default options
# (its environment is the test's own): a report there shows on its standard
# error, which those tests compare.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# The tests that run none of the sanitized build's code (they build their
# own binaries, or check shell and Python tooling): `make test` runs them.
UNSANITIZED_TESTS = ^(debian_package|lean_check_binary|install_deps|kubernetes_check|kubernetes_files)$$

sanitize:
	./scripts/install-deps.sh build test package
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOKENKEEPER_SANITIZE=ON \
		-DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
	cmake --build build-asan -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS) -E '$(UNSANITIZED_TESTS)'

# clang-format on every source, clang-tidy (its naming check included) on
# every translation unit, shellcheck on every shell script (scripts/lint.sh).
lint:
	./scripts/install-deps.sh build test lint
	$(MAKE) build
	./scripts/lint.sh $(BUILD)

# libFuzzer targets, 30 seconds each (scripts/fuzz.sh).
fuzz:
	./scripts/fuzz.sh 30

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-demo build-deb build-systemd build-lean build-lean-arm64 $(LEAN_BUILD) build-image build-rpm build-tarball build-release build-release-lean build-release-lean-* build-release-image build-reproducible dist

# The lean build: libcurl from Debian's curl source with only what the
# service uses, linked statically with OpenSSL, nghttp2, zlib and libstdc++
# (packaging/lean/build.sh). The default build above stays the one the
# Debian package ships. LEAN_ARCH=arm64 cross-compiles it into
# build-lean-arm64 (packaging/lean/toolchain-aarch64.cmake), and test-lean then runs
# the tests against it under qemu (packaging/lean/qemu_wrapper.sh).
# CURL_SOURCE_VERSION picks the Debian version of curl's source (default:
# the one Debian serves now); build-info records the one used.
NATIVE_ARCH := $(shell dpkg --print-architecture)
LEAN_ARCH ?= $(NATIVE_ARCH)
LEAN_BASE ?= build-lean
CURL_SOURCE_VERSION ?=
ifeq ($(LEAN_ARCH),$(NATIVE_ARCH))
LEAN_BUILD ?= $(LEAN_BASE)
LEAN_DEPS = lean
else
LEAN_BUILD ?= $(LEAN_BASE)-$(LEAN_ARCH)
LEAN_DEPS = lean cross
endif
LEAN_BINARY = $(CURDIR)/$(LEAN_BUILD)/src/main/tokenkeeper
# What the tests start: the binary itself, or a wrapper that runs it under
# qemu, keeping argv[0].
ifeq ($(LEAN_ARCH),$(NATIVE_ARCH))
LEAN_RUN = $(LEAN_BINARY)
else
LEAN_RUN = $(CURDIR)/$(LEAN_BUILD)/tokenkeeper-qemu
endif

.PHONY: lean test-lean test-lean-stale image image-test figures lean-refresh

lean:
	./scripts/install-deps.sh build $(LEAN_DEPS)
	JOBS=$(JOBS) CURL_SOURCE_VERSION=$(CURL_SOURCE_VERSION) ./packaging/lean/build.sh $(LEAN_BUILD) $(LEAN_ARCH)

# A lean build whose recorded build dependencies changed is made again from
# scratch, libcurl too; an unchanged one is left alone
# (packaging/lean/stale_build_test.sh).
test-lean-stale: lean
	./packaging/lean/stale_build_test.sh $(LEAN_BUILD) $(LEAN_ARCH)

# The end-to-end tests and the demo once more, against the lean binary
# (under qemu for another architecture: TOKENKEEPER_QEMU tells the few
# tests that cannot run there to skip, saying why).
test-lean: build lean
	./packaging/lean/check_binary.sh $(LEAN_BINARY)
ifneq ($(LEAN_ARCH),$(NATIVE_ARCH))
	./packaging/lean/qemu_wrapper.sh $(LEAN_BINARY) $(LEAN_RUN)
	TOKENKEEPER_BINARY=$(LEAN_RUN) TOKENKEEPER_QEMU=1 ctest --test-dir $(BUILD)/tests/e2e --output-on-failure -j $(JOBS)
else
	TOKENKEEPER_BINARY=$(LEAN_RUN) ctest --test-dir $(BUILD)/tests/e2e --output-on-failure -j $(JOBS)
endif
	TOKENKEEPER_BINARY=$(LEAN_RUN) ./tests/e2e/demo_test.sh $(CURDIR) $(CURDIR)/$(LEAN_BUILD)

# The container image localhost/tokenkeeper:1.0.0 for linux/amd64 and
# linux/arm64, FROM scratch, built from both lean builds with buildah: an
# OCI image index over the two images, exported as one OCI archive,
# build-image/tokenkeeper-1.0.0.oci.tar, the file README names (and
# build-image/oci, the same as a layout);
# all of buildah's state stays in build-image. Needs root.
IMAGE_ARCHES ?= amd64 arm64
IMAGE_BUILD ?= build-image
lean_build_of = $(if $(filter $(1),$(NATIVE_ARCH)),$(LEAN_BASE),$(LEAN_BASE)-$(1))

image:
	./packaging/image/source_label.sh >/dev/null
	./scripts/install-deps.sh build image lean $(if $(filter-out $(NATIVE_ARCH),$(IMAGE_ARCHES)),cross)
	$(foreach a,$(IMAGE_ARCHES),$(MAKE) lean LEAN_ARCH=$(a) LEAN_BUILD=$(call lean_build_of,$(a)) &&) true
	./packaging/image/build.sh $(IMAGE_BUILD) $(foreach a,$(IMAGE_ARCHES),$(a)=$(call lean_build_of,$(a)))

# Runs each architecture's root file system from the archive in a chroot as
# its unprivileged user against the stand-in over HTTPS, arm64 through
# qemu-aarch64-static copied into a scratch copy of it (needs root). Then
# builds it again from three clones with other git origins (a path, an ssh
# address, a URL with a token): the same bytes, the token nowhere.
image-test: image
	./packaging/image/test_image.py build-image
	./packaging/image/origins_test.sh build-image $(foreach a,$(IMAGE_ARCHES),$(a)=$(call lean_build_of,$(a)))

# Every figure, both builds side by side, each beside its reference, in one
# run (scripts/perf/figures.py), written as the page FIGURES_PAGE; the
# image's layers too once `make image` has run. FIGURES_ARGS=--quick takes
# few runs.
FIGURES_PAGE ?= doc/perf-figures.md
figures: build lean
	/usr/bin/python3 scripts/perf/figures.py --default $(CURDIR)/$(BUILD)/src/main/tokenkeeper \
		--lean $(LEAN_BINARY) --image $(CURDIR)/build-image --markdown $(FIGURES_PAGE) $(FIGURES_ARGS)

# Fetches Debian's current curl source afresh and rebuilds the lean binary
# and the image: how a static build picks up security updates (together
# with an up-to-date libssl-dev for OpenSSL).
lean-refresh:
	rm -rf .cache/lean
	$(MAKE) image

# The RPM for the RHEL 9 family (glibc 2.34 and later), from the lean binary,
# in build-rpm/ (packaging/rpm/rpm.sh, packaging/rpm);
# test-rpm checks it and installs it with rpm into build-rpm/test/root.
.PHONY: rpm test-rpm

rpm: lean
	./scripts/install-deps.sh build rpm release
	./packaging/rpm/rpm.sh $(LEAN_BUILD) $(LEAN_ARCH) build-rpm

test-rpm: lean
	./scripts/install-deps.sh build rpm release
	rpm=$$(./packaging/rpm/rpm.sh $(LEAN_BUILD) $(LEAN_ARCH) build-rpm) && \
		./packaging/rpm/rpm_test.sh "$$rpm" build-rpm/test

# The tarball of the lean build for LEAN_ARCH,
# build-tarball/tokenkeeper-VERSION-linux-ARCH.tar.gz (packaging/tarball/);
# needs neither root nor the image.
.PHONY: tarball
tarball: lean
	./packaging/tarball/tarball.sh $(LEAN_BUILD) $(LEAN_ARCH) build-tarball

# The release artifacts in dist/ (packaging/release/release.sh): per
# architecture the tarball and the RPM, the Debian package(s), the image as
# one OCI archive, SHA256SUMS (with the gpg key SIGN_KEY names, when given,
# the RPMs signed, the sums signed into SHA256SUMS.asc, the key's public
# half in KEYS); every time stamp from the commit's time, so that two runs
# give the same bytes, which release-check makes sure of
# (packaging/release/check_reproducible.sh: the second run in a fresh clone
# at another path, with another umask and TZ, a translated locale and an
# origin holding a token, from the first one's build-info alone; then each
# tarball's and RPM's test). It builds every lean binary and the image
# afresh, in directories of its own (build-release-lean*,
# build-release-image), so that nothing built before from other sources or
# dependencies goes in; the release's build-info records what a later
# rebuild needs (CURL_SOURCE_VERSION and IMAGE_CA_VERSION pick those
# inputs). Fails when an architecture's lean build or image is missing.
# IMAGE_SOURCE sets the image's source label (packaging/image/source_label.sh).
DIST ?= dist
RELEASE_ARCHES ?= amd64 arm64
SIGN_KEY ?=
.PHONY: release release-check
release release-check: export SOURCE_DATE_EPOCH ?= $(shell git log -1 --no-show-signature --format=%ct)

RELEASE_LEAN = build-release-lean
RELEASE_IMAGE = build-release-image

release:
	./scripts/install-deps.sh build lean package image rpm release
	rm -rf $(RELEASE_LEAN) $(RELEASE_LEAN)-* $(RELEASE_IMAGE)
	$(MAKE) image IMAGE_ARCHES="$(RELEASE_ARCHES)" LEAN_BASE=$(RELEASE_LEAN) IMAGE_BUILD=$(RELEASE_IMAGE)
	RELEASE_ARCHES="$(RELEASE_ARCHES)" SIGN_KEY="$(SIGN_KEY)" LEAN_BUILD=$(RELEASE_LEAN) \
		IMAGE_BUILD=$(RELEASE_IMAGE) ./packaging/release/release.sh $(DIST)

release-check:
	./scripts/install-deps.sh build release
	RELEASE_ARCHES="$(RELEASE_ARCHES)" ./packaging/release/check_reproducible.sh $(DIST)

# CI in two stages, each a target of its own; .ci/run makes both, on a
# fresh machine, and each step says how long it took (scripts/ci_step.sh).
#
# check: whether the source is right. The suite (the packaging and the
# deployment files' checks included) with README's demo, in a fresh Debian
# 12 root (root), the lint, the package under a real systemd (root), the
# suite under ASan and UBSan, each libFuzzer target for 30 seconds, and a
# short soak under valgrind memcheck, which must report no leak or error.
#
# release-ci: whether what is shipped can be made and works. The lean builds
# from freshly fetched source (as a security update rebuilds them), amd64
# and, cross-compiled, arm64, and the multi-architecture image; the
# end-to-end tests and the demo on each lean binary (arm64 under qemu); the
# image's test; the release made twice, compared, and its tarballs' and
# RPMs' tests; every figure in a quick run, to show it can be taken (figures
# on a shared CI machine mean little). Needs root.
CI_STEP = ./scripts/ci_step.sh
.PHONY: check release-ci

# The suite runs once, in test-fresh's root, as README's `make test` on a
# fresh Debian 12: a second run here would check the same commit on the same
# kernel again, for the time of one more run of the suite. The later steps
# build here by themselves (make lint makes the build/ that release-ci's
# test-lean uses).
check:
	$(CI_STEP) "make test-fresh (README's make demo and make test in a fresh Debian 12 root)" $(MAKE) test-fresh
	$(CI_STEP) "make lint" $(MAKE) lint
	$(CI_STEP) "make test-systemd" $(MAKE) test-systemd
	$(CI_STEP) "make sanitize" $(MAKE) sanitize
	$(CI_STEP) "make fuzz" $(MAKE) fuzz
	$(CI_STEP) "valgrind soak" ./scripts/soak.sh --valgrind 100

release-ci:
	$(CI_STEP) "make lean-refresh (amd64 and arm64, the image)" $(MAKE) lean-refresh
	$(CI_STEP) "make test-lean" $(MAKE) test-lean
	$(CI_STEP) "make test-lean-stale" $(MAKE) test-lean-stale
	$(CI_STEP) "make test-lean LEAN_ARCH=arm64 (under qemu)" $(MAKE) test-lean LEAN_ARCH=arm64
	$(CI_STEP) "make image-test (amd64 and arm64)" $(MAKE) image-test
	$(CI_STEP) "make release-check" $(MAKE) release-check
	$(CI_STEP) "make figures (quick)" $(MAKE) figures FIGURES_ARGS=--quick FIGURES_PAGE=$(BUILD)/figures-quick.md
