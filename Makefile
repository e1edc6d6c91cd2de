BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-load clean test-sanitize test-asan test-tsan fuzz-build fuzz-smoke bench-build bench bench-quick

all: build

# What to check (and, as root, install) before configuring: build and run
# need only the compiler, CMake, make and the static zlib and minizip; the
# tests, fuzz targets and benchmarks add their own tools below. The value
# set for a target holds for its prerequisites too, so configure sees it.
DEPS_KINDS = build
test test-load test-sanitize test-asan test-tsan: DEPS_KINDS = build test
fuzz-build fuzz-smoke: DEPS_KINDS = build fuzz
bench-build bench bench-quick: DEPS_KINDS = build bench

deps:
	@bash scripts/install_deps.sh $(DEPS_KINDS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	bash examples/run_example.sh $(BUILD)

# A build configured without GoogleTest has no tests: that is an error
# here, not a pass (--no-tests=error).
# The load test (64 wrappers for two minutes) runs alone in test-load, so
# that it neither slows the suite nor is slowed by it.
test: build
	cd $(BUILD) && ctest -j$(JOBS) --no-tests=error --output-on-failure -LE load

test-load: build
	cd $(BUILD) && ctest --no-tests=error --output-on-failure -L load

clean:
	rm -rf $(BUILD)

# Sanitizer builds. Every report ends the process with a failure, so a
# finding fails its test. The ThreadSanitizer build runs the suites that
# start threads (runtime, wrapper, client simulator).
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:exitcode=66:detect_leaks=1:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp \
	UBSAN_OPTIONS=halt_on_error=1:exitcode=66:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1

test-sanitize: test-asan test-tsan

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBRA_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest -j$(JOBS) --no-tests=error --output-on-failure -LE load

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBRA_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest -j$(JOBS) --no-tests=error --output-on-failure -L '^(api|wrapper|tools)$$' -LE load

# libFuzzer targets, built with clang. fuzz-smoke runs each one for
# FUZZ_SECONDS on its seed corpus and fails on the first finding.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_CXX ?= clang++
FUZZ_CC ?= clang

fuzz-build: deps
	CXX=$(FUZZ_CXX) CC=$(FUZZ_CC) cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBRA_BUILD_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target nubra_fuzz_all

fuzz-smoke: fuzz-build
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

# Benchmarks: a Release build of the benchmarks (no tests), run one after
# the other; prints the table of figures and ratios and keeps it in
# bench/README.md. bench-quick is a shorter run for a first look.
BENCH_BUILD ?= build-bench

bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DNUBRA_BUILD_BENCH=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j$(JOBS)

bench: bench-build
	bash bench/run_bench.sh $(BENCH_BUILD)

bench-quick: bench-build
	bash bench/run_bench.sh $(BENCH_BUILD) --quick
