# The two entry points of the README: `make run` and `make test`.
.PHONY: setup run install test tsan build-dev build-release build-daemon clean bench fuzz

JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on agents, pages and the timers the
# tests shorten, so twice as many tests as build jobs keep the cores busy;
# on two cores three times as many ran slower than twice (docs/testing.md).
# The tests that run a real Chromium share one slot per two build jobs, two
# at least (scripts/ctest_resources.sh), so they do not pile up on a small
# machine.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
PREFIX ?= $(HOME)/.local

setup:
	@scripts/setup.sh

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-dev: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The daemon alone (Release), without the test binaries.
build-daemon: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target tellvane

# Builds and runs the daemon in the foreground on the default home
# (TELLVANE_HOME and TELLVANE_PORT pick another).
run: build-daemon
	scripts/run_daemon.sh ./build/release/tellvane

# Copies the binary to $(PREFIX)/bin.
install: build-daemon
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 0755 build/release/tellvane $(DESTDIR)$(PREFIX)/bin/tellvane

# Builds with sanitizers and runs every test (unit, end-to-end), then the
# session core's tests under ThreadSanitizer. That pass builds the lower
# layers a second time; with fewer than TSAN_MIN_CORES cores it runs only the
# entries of TSAN_CORE_TESTS (the registry's reaper, the prompt
# pump, the live session and its races, attach), which keeps a clean run on
# two cores inside its time (docs/testing.md). TSAN=0 leaves the pass out;
# `make tsan` runs every session entry anywhere. A test that fails in the
# parallel run is run once more with little else beside it
# (scripts/ctest_run.sh); its first failure stays in the log, and the run
# ends with a warning naming every test that passed only when run again and
# every test that skipped itself.
TSAN_MIN_CORES ?= 4
TSAN ?= 1
TSAN_CORE_TESTS ?= ^session_(reap|reap_registry|races|pump|live|attach|status_writes|stop_hook_wait)_test$$
# What make test hands the pass: nothing (every entry), or the core's.
TSAN_TEST_SUBSET := $(shell [ $(JOBS) -ge $(TSAN_MIN_CORES) ] || echo '$(TSAN_CORE_TESTS)')
test: build-dev
	scripts/ctest_resources.sh $(JOBS) build/dev/ctest-resources.json
	cd build/dev && ../../scripts/ctest_run.sh . -j $(TEST_JOBS) --timeout 300 --resource-spec-file ctest-resources.json
ifeq ($(TSAN),1)
	@$(MAKE) --no-print-directory tsan TSAN_TESTS='$(TSAN_TEST_SUBSET)' || { scripts/retried_tests.sh build/dev; exit 1; }
	@scripts/retried_tests.sh build/dev build/tsan
else
	@echo "make test: the ThreadSanitizer pass is left out (TSAN=0); make tsan runs it"
endif

# Builds the session test binary (and the layers it links) with
# ThreadSanitizer and runs its tests: those of TSAN_TESTS (a ctest -R
# pattern) when set, every session entry otherwise.
tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	scripts/ctest_run.sh build/tsan --preset tsan -j $(TEST_JOBS) --timeout 300 $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')

bench: build-release
	@if [ -x bench/run.sh ]; then bench/run.sh; else echo "no benchmarks yet"; fi

# Builds the libFuzzer targets (clang) and runs each for FUZZ_SECONDS over
# its corpus. New inputs go to build/fuzz/corpus/<name>; crashes to
# build/fuzz/crash-<name>-*. FUZZ_TARGETS picks some of them.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= json router screen attach mcp
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzz: $$t for $(FUZZ_SECONDS)s"; \
	  mkdir -p build/fuzz/corpus/$$t; \
	  build/fuzz/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=build/fuzz/crash-$$t- build/fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build
