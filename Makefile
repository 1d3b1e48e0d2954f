# SPDX-License-Identifier: MIT
# The two commands of the README: `make demo` and `make test`.
# Both install the Debian packages that are missing, then build.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
ARM64_BUILD ?= build-arm64
DEMO_BUILD ?= build-demo
# Seconds per fuzz target: a short run in `make test`, a long one in `make fuzz`.
FUZZ_SMOKE_TIME ?= 15
FUZZ_TIME  ?= 600
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
WERROR     ?= $(if $(CI),ON,OFF)
CMAKE_ARGS ?=

.PHONY: suite-sets-begin run-tests run-asan-tests run-tsan-tests run-fuzz-smoke run-arm64-tests all deps deps-build build build-asan build-fuzz build-tsan build-arm64 test test-arm64 test-fast test-tsan fuzz-smoke demo fuzz bench clean format format-check

all: build

deps:
	scripts/install-deps.sh test

deps-build:
	scripts/install-deps.sh build

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_WERROR=$(WERROR) -DFILTER_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFILTER_SANITIZE=ON -DFILTER_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets: clang, ASan+UBSan, coverage on every library they link.
build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DFILTER_SANITIZE=ON -DFILTER_FUZZ=ON -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# The thread tests under ThreadSanitizer; only what they link is built.
TSAN_FLAGS = $(foreach v,C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS SHARED_LINKER_FLAGS MODULE_LINKER_FLAGS,-DCMAKE_$(v)=-fsanitize=thread)
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_WERROR=$(WERROR) $(TSAN_FLAGS) $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_tests

# Every test, then the same suite once more under ASan+UBSan (tests that load
# the plug-in into a program built without sanitizers are labelled nosan), the
# thread tests under TSan, each fuzz target for FUZZ_SMOKE_TIME seconds, the
# arm64 tests and the format check. The packages are installed first, once; the
# five builds then run side by side, each with half the jobs, and each suite
# starts as soon as its own build is done; make's output sync keeps each suite's
# output together, and -k lets every suite finish whatever another one gives.
# The cancellation sets are noted once the normal build (which has the tool)
# is done, before any suite starts, and checked after the last.
TEST_BUILD_JOBS = $(shell j=$$(( $(JOBS) / 2 )); echo $$(( j > 0 ? j : 1 )))
SUITE_SETS = tests/report/suite-sets.sh $(1) $(BUILD)/suite-sets.txt $(BUILD)/bin/filter-cancel
TEST_SUITES = run-tests run-asan-tests run-tsan-tests run-fuzz-smoke run-arm64-tests
test: deps
	$(MAKE) -k -j 10 --output-sync=target JOBS=$(TEST_BUILD_JOBS) format-check $(TEST_SUITES)
	$(call SUITE_SETS,end)

suite-sets-begin: build
	$(call SUITE_SETS,begin)
run-tests: build suite-sets-begin
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
# LeakSanitizer's walk of dynamic TLS blocks faults (in its own tracer thread) on
# the blocks that modules loaded and unloaded by the Lua states leave behind, so
# its __tls_get_addr hook is off; static TLS and every heap block are still scanned.
run-asan-tests: build-asan suite-sets-begin
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE nosan
run-tsan-tests: build-tsan suite-sets-begin
	$(RUN_TSAN_TESTS)
run-fuzz-smoke: build-fuzz suite-sets-begin
	tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)
run-arm64-tests: build-arm64 suite-sets-begin
	$(RUN_ARM64_TESTS)

RUN_TSAN_TESTS = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L threads
test-tsan: build-tsan
	$(RUN_TSAN_TESTS)

# The engine and its tests cross-built for arm64 (NEON kernels) and run under
# qemu-aarch64. qemu's user mode hangs in pthread_create on this kind of
# machine, so the one engine test that starts a thread is left out there and
# the engine runs on the calling thread alone (FILTER_THREADS=1).
build-arm64: deps
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DFILTER_PLUGIN=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(ARM64_BUILD) -j $(JOBS)
RUN_ARM64_TESTS = FILTER_THREADS=1 ctest --test-dir $(ARM64_BUILD) --output-on-failure -j $(JOBS) -E SmallStack
test-arm64: build-arm64
	$(RUN_ARM64_TESTS)

fuzz-smoke: build-fuzz
	tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

# Long fuzz runs; the corpus grows in $(FUZZ_BUILD)/fuzz/<target>/corpus.
fuzz: build-fuzz
	tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo needs only the build packages and the plug-in, the host program and
# its Lua modules: a build folder of its own, configured without the tests, so
# that it never reconfigures the tests' build.
demo: deps-build
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_WERROR=$(WERROR) -DFILTER_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS)
	scripts/demo.sh $(DEMO_BUILD)

# The benchmark, not part of the tests: installs the peers it compares with,
# then times Filter and them pinned to one core (bench/run.sh, bench/RESULTS.md).
bench: build
	scripts/install-deps.sh bench
	bench/run.sh $(BUILD)

# The generated documentation: from the shipped sample, the kernel page
# docs/kernels.md with its before-and-after pictures in docs/kernels/, and the
# contact sheet docs/gallery.png (the test readme.docs_current checks that they
# are current); from the engine's FORMS, the form table of image_filter/RowPlan.h
# (checked by PlanTest.FormTableIsCurrent).
.PHONY: docs
docs: build
	sh docs/make-docs.sh $(BUILD) . docs
	$(BUILD)/bin/form_table image_filter/RowPlan.h

# The house style (.clang-format) over every C and C++ source git knows. Both
# need clang-format alone, nothing that the builds install; the check also
# finds source files without the licence's SPDX line (scripts/spdx.sh adds it).
FORMAT_SOURCES = git ls-files '*.c' '*.cpp' '*.h' '*.inl'
NEED_CLANG_FORMAT = command -v clang-format >/dev/null || \
  { echo "make $@ needs clang-format (apt-get install clang-format)" >&2; exit 1; }
format:
	@$(NEED_CLANG_FORMAT)
	$(FORMAT_SOURCES) | xargs clang-format -i
format-check:
	@$(NEED_CLANG_FORMAT)
	$(FORMAT_SOURCES) | xargs clang-format --dry-run -Werror
	scripts/spdx.sh --check

# Every build folder the targets above make.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(ARM64_BUILD) $(DEMO_BUILD)
