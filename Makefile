# The two commands of the quick start, and the heavier checks CI also runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test demo sanitize fuzz clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
