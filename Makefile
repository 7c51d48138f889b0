# The commands a fresh Debian machine needs: make run, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench stress clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# On a terminal the service runs as a job of its own (bash -m), so that
# Ctrl-C reaches only the service: it stops cleanly and make ends with its
# exit code instead of dying of the signal itself.
run: build
	@cd $(BUILD)/bin && if [ -t 0 ]; then exec bash -mc ./vocarta; else exec ./vocarta; fi

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b" || true; done

# Calls cleared from both sides at every moment, STRESS_CALLS of them per
# test, under AddressSanitizer and then ThreadSanitizer, each in a build
# directory of its own; a sanitizer's report fails the run.
STRESS_CALLS ?= 3000
stress: setup
	@set -e; for pair in asan:address tsan:thread; do \
	  dir=$(BUILD)-$${pair%%:*}; sanitizer=$${pair#*:}; \
	  cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCARTA_SANITIZE=$$sanitizer >/dev/null; \
	  cmake --build $$dir -j $(JOBS) --target test_telvane_stress; \
	  echo "== $$sanitizer sanitizer, $(STRESS_CALLS) calls a test"; \
	  (cd $$dir && VOCARTA_STRESS_CALLS=$(STRESS_CALLS) bin/test_telvane_stress); \
	done

clean:
	rm -rf $(BUILD)
