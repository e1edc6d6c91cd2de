BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ctest runs this many tests per core: the end-to-end suites mostly wait on
# the wrapper's one-second tick; a test of a CPU-bound suite claims a whole
# core (see tests/CMakeLists.txt).
TESTS_PER_CORE ?= 4
TEST_JOBS = $(shell echo $$(( $(JOBS) * $(TESTS_PER_CORE) )))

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
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBRA_TESTS_PER_CORE=$(TESTS_PER_CORE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Only the programs the examples run (build/example_job, the README's restart
# and progress example jobs), not the tests.
RUN_TARGETS = nubra_wrapper nubra_client_sim example_worker example_zip example_job \
              appending_job inplace_job log_progress_job checkpoint_period_job

run: configure
	cmake --build $(BUILD) -j$(JOBS) --target $(RUN_TARGETS)
	bash examples/run_example.sh $(BUILD)

# A build configured without GoogleTest has no tests: that is an error
# here, not a pass (--no-tests=error).
# The load test (64 wrappers for two minutes) runs alone in test-load, so
# that it neither slows the suite nor is slowed by it.
test: build
	cd $(BUILD) && ctest -j$(TEST_JOBS) --no-tests=error --output-on-failure -LE load

test-load: build
	cd $(BUILD) && ctest --no-tests=error --output-on-failure -L load

clean:
	rm -rf $(BUILD)

# Sanitizer builds. Every report ends the process with a failure, so a
# finding fails its test. The ThreadSanitizer build builds and runs only the
# suites that start threads (runtime, wrapper, client simulator, and the
# archive layer's threaded creation). Both are built with less optimisation
# and line tables only: quicker to build, and the reports still name file
# and line.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:exitcode=66:detect_leaks=1:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp \
	UBSAN_OPTIONS=halt_on_error=1:exitcode=66:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1

test-sanitize: test-asan test-tsan

SAN_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' -DNUBRA_TESTS_PER_CORE=$(TESTS_PER_CORE)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DNUBRA_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest -j$(TEST_JOBS) --no-tests=error --output-on-failure -LE load

# The restart check's faulty-example cases are left out of the thread-
# checking run: whether they fail depends on fixed-time kills landing inside
# a task's write window, which that build's slower start-up moves; the other
# runs keep them.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DNUBRA_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target nubra_tests_api nubra_tests_wrapper nubra_tests_tools zip_threaded_create_test
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest -j$(TEST_JOBS) --no-tests=error --output-on-failure -L '^(api|wrapper|tools_.*)$$' -LE load \
		-E '^Examples/RestartCheckFaultE2E\.'
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest -j$(TEST_JOBS) --no-tests=error --output-on-failure -R '^ThreadedCreate\.'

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

# Wrappers for the other processors volunteers run (64-bit and 32-bit ARM),
# cross-built with Debian's cross compilers into build-<triplet>/. Only the
# wrapper is cross-built; the tests and the simulator stay native.
CROSS_TRIPLETS = aarch64-linux-gnu arm-linux-gnueabihf
CROSS_BUILD_PREFIX ?= build-
DIST ?= dist

.PHONY: cross-deps cross-build test-cross dist

cross-deps:
	@bash scripts/install_cross_deps.sh

cross-build: cross-deps
	@for t in $(CROSS_TRIPLETS); do JOBS=$(JOBS) bash scripts/cross_build.sh $$t $(CROSS_BUILD_PREFIX)$$t || exit 1; done

# The driver, control and archive cases against each foreign wrapper,
# started by the native tests and simulator through qemu-user.
# Two tests per core: under the emulator a start of the wrapper costs CPU.
test-cross: DEPS_KINDS = build test
test-cross: build cross-build
	JOBS=$(shell echo $$(( $(JOBS) * 2 ))) bash scripts/test_cross.sh $(BUILD) $(CROSS_BUILD_PREFIX)

# One stripped, static wrapper per platform in dist/, with SHA256SUMS.
dist: build cross-build
	bash scripts/make_dist.sh $(BUILD) $(CROSS_BUILD_PREFIX) $(DIST)
