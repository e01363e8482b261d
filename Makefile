# Two entry points for a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build/default

.PHONY: all setup configure build demo test test-asan fuzz clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@testbed/demo/run $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 900

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@ctest --test-dir build/fuzz --output-on-failure -j $(JOBS) -L fuzz

clean:
	@rm -rf build
