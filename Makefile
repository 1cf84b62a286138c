# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := /
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps frontend-deps configure build run test fuzz bench clean
# Tests of this Makefile put a stand-in here to stop before compiling.
CMAKE ?= cmake

all: build

deps:
	bash scripts/install-deps

# The npm modules the build itself needs (the front end's); no Debian
# packages. Installed again only when the lock file changes.
frontend-deps:
	bash scripts/install-npm frontend

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  $(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

build: frontend-deps configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	$(BUILD_DIR)/qelm

# A failed test runs again (twice at most) so one slow moment does not fail
# CI; the tests that needed it are listed at the end, as defects to fix.
test: deps build
	cd $(BUILD_DIR) && bash $(CURDIR)/scripts/ctest-retries --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:3

# Every fuzz target under libFuzzer for FUZZ_SECONDS each, built with clang 16
# and the sanitizers in a folder of its own; prints a line per target.
FUZZ_SECONDS ?= 60
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run $(FUZZ_BUILD_DIR)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELM_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@failed=""; for r in bench/*/run; do \
	  [ -x "$$r" ] || continue; echo "== $$r"; \
	  BENCH_BUILD_DIR=$(CURDIR)/build-bench "$$r" || failed="$$failed $$r"; \
	done; \
	if [ -n "$$failed" ]; then echo "make bench: failed:$$failed" >&2; exit 1; fi

clean:
	rm -rf $(BUILD_DIR)
