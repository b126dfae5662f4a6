# The two commands of the quick start, and the heavier checks CI also runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: build test demo package sanitize fuzz clean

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
	./scripts/package.sh build-deb

# The whole test suite again under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report fails its test. The tokenkeeper binary
# that the end-to-end tests start is sanitized too, with the default options
# (its environment is the test's own): a report there shows on its standard
# error, which those tests compare.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

sanitize:
	./scripts/install-deps.sh build test package
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOKENKEEPER_SANITIZE=ON \
		-DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
	cmake --build build-asan -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# libFuzzer targets, 30 seconds each (scripts/fuzz.sh).
fuzz:
	./scripts/fuzz.sh 30

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-demo build-deb
