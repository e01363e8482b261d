# Two entry points for a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build/default
CTEST = ctest --output-on-failure --timeout 900

.PHONY: all setup build demo test test-default test-asan fuzz mesh clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@testbed/demo/run $(BUILD)

# A mesh of N nodes in network namespaces (root), SECONDS of load after the
# warm-up, with the fault schedule (FAULTS=0: without). One node in six serves.
N ?= 8
SECONDS ?= 60
FAULTS ?= 1
mesh: build
	@testbed/mesh/mesh --build $(BUILD) --nodes $(N) --seconds $(SECONDS) --strict $(if $(filter 0,$(FAULTS)),--no-faults)

# Every test: the default build (unit, OpenSSH interoperability, integration),
# the same tests under ASan+UBSan, and a short run of every fuzz target.
test: test-default test-asan fuzz

# Many of the default build's tests wait on timers and other processes: twice
# as many at a time as cores keep the cores busy. Under the sanitizers they
# are bound by the processor instead.
test-default: build
	@$(CTEST) -j $(shell echo $$(( $(JOBS) * 2 ))) --test-dir $(BUILD)

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@$(CTEST) -j $(JOBS) --test-dir build/asan

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@$(CTEST) -j $(JOBS) --test-dir build/fuzz -L fuzz

clean:
	@rm -rf build
