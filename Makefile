# Entry points for people and CI. Everything is built with CMake; these targets only name the
# common runs.
BUILD ?= build
SANBUILD ?= build-sanitize
FUZZBUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test demo sanitize-test fuzz-test bench format format-check clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds everything and runs every test.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs the example scripts through kexhost on built-in defaults.
demo: build
	bash examples/run-demo.sh $(BUILD)

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-test: deps
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DKEX_SANITIZE=ON -DKEX_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# libFuzzer targets built with clang: replay the seed corpus, then fuzz each for a bounded time.
# Undefined behaviour stops a target like a crash (-fno-sanitize-recover, halt_on_error).
FUZZ_SECONDS ?= 60
fuzz-test: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEX_BUILD_FUZZ=ON \
	  -DKEX_BUILD_TESTS=OFF -DKEX_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" $(CMAKE_FLAGS)
	cmake --build $(FUZZBUILD) -j $(JOBS)
	bash fuzz/run-fuzzers.sh $(FUZZBUILD) $(FUZZ_SECONDS)

# Every C and C++ file as clang-format (.clang-format) makes it; `make format` rewrites them.
format-check: deps
	bash scripts/check-format.sh

format: deps
	bash scripts/check-format.sh --fix

bench: build
	bash bench/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)
