# The commands a fresh Debian machine needs: make run, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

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

clean:
	rm -rf $(BUILD)
