# The commands a fresh Debian machine needs: make run, make test, make bench.
BUILD ?= build
# The service's own files for make run (configuration, installation keys,
# certificate, call log): outside the build, which make clean removes.
RUN ?= run
JOBS ?= $(shell nproc)

# The build's own progress only: no directory lines of the makes it runs.
CMAKE_BUILD = MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS)
QUIET = -- --no-print-directory
SERVICE_TARGETS = vocarta vocarta_demo vocarta-dial vocarta-sign

.PHONY: all setup setup-tests configure service build run webapp test bench stress fuzz soak clean

all: service

setup:
	@bash scripts/setup

setup-tests:
	@bash scripts/setup --tests

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The service and its tools, nothing of the tests.
service: setup configure
	@$(CMAKE_BUILD) --target $(SERVICE_TARGETS) $(QUIET)

build: setup-tests configure
	@$(CMAKE_BUILD) $(QUIET)

# On a terminal the service runs as a job of its own (bash -m), so that
# Ctrl-C reaches only the service: it stops cleanly and make ends with its
# exit code instead of dying of the signal itself.
run: service
	@mkdir -p $(RUN)
	@if [ -t 0 ]; then exec bash -mc '$(abspath $(BUILD))/bin/vocarta --home $(RUN)'; \
	 else exec $(abspath $(BUILD))/bin/vocarta --home $(RUN); fi

# The demo's web application, what its account and message forms submit to.
webapp:
	@mkdir -p $(RUN)/messages
	@exec python3 vocarta/demo/webapp.py --messages $(RUN)/messages

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

# Calls cleared from both sides at every moment, STRESS_CALLS of them per
# test, under AddressSanitizer and then ThreadSanitizer, each in a build
# directory of its own; a sanitizer's report fails the run.
STRESS_CALLS ?= 3000
stress: setup-tests
	@set -e; for pair in asan:address tsan:thread; do \
	  dir=$(BUILD)-$${pair%%:*}; sanitizer=$${pair#*:}; \
	  cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCARTA_SANITIZE=$$sanitizer >/dev/null; \
	  MAKEFLAGS= cmake --build $$dir -j $(JOBS) --target test_telvane_stress -- --no-print-directory; \
	  echo "== $$sanitizer sanitizer, $(STRESS_CALLS) calls a test"; \
	  (cd $$dir && VOCARTA_STRESS_CALLS=$(STRESS_CALLS) tests/test_telvane_stress); \
	done

# Every fuzz target of the tree for FUZZ_TIME seconds, FUZZ_JOBS at once
# (FUZZ_TARGETS: a pattern of names), built with clang in a directory of
# its own; see fuzz/run.
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 3
FUZZ_TARGETS ?= .
FUZZ_BUILD ?= $(BUILD)-fuzz
fuzz: setup-tests
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCARTA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@MAKEFLAGS= cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(cut -d' ' -f1 $(FUZZ_BUILD)/fuzz-targets.txt | grep -E '$(FUZZ_TARGETS)') -- --no-print-directory
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_JOBS) '$(FUZZ_TARGETS)'

# The reliability run: the service of make run in a run directory of its own
# ($(BUILD)/soak, made anew), SOAK_TIME seconds of churn at SOAK_CALLS calls
# at a time, then the connection floods and the re-initialisations; one
# PASS or FAIL line per proof. See bench/soak/soak.py.
SOAK_TIME ?= 3600
SOAK_CALLS ?= 200
soak: service
	@python3 bench/soak/soak.py --build $(BUILD) --time $(SOAK_TIME) --concurrent $(SOAK_CALLS)

# The build only: the run directory keeps the service's files.
clean:
	rm -rf $(BUILD)
