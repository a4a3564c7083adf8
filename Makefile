# Thin wrapper over CMake + Ninja. `make test` is all a newcomer needs.
#
# `make` builds the program you run: kiv-agent alone, optimised (-O2) and linked for a quick
# start, in a tree of its own ($(RELEASE)), copied to $(BUILD)/kiv-agent. `make build` and
# `make test` build everything, tests included, in $(BUILD) with the lighter Dev build type; their
# kiv-agent is $(BUILD)/bin/kiv-agent, and they leave $(BUILD)/kiv-agent alone.
BUILD ?= build
RELEASE ?= $(BUILD)/release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

.PHONY: all deps release install uninstall build test test-asan test-tsan bench fuzz clean

all: release

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_STATIC_LINK=ON $(CMAKE_FLAGS)

release: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target kiv-agent
	@mkdir -p $(BUILD)
	cmake -E copy_if_different $(RELEASE)/bin/kiv-agent $(BUILD)/kiv-agent

# The executable and nothing else, to $(PREFIX)/bin (DESTDIR is put in front when set).
install: release
	install -D -m 0755 $(RELEASE)/bin/kiv-agent $(DESTDIR)$(PREFIX)/bin/kiv-agent

# What install put there, and only that: the per-user directory (~/.kiv-agent, the store with its
# keys) is yours to remove (kiv-agent manual updates, "Removing it").
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kiv-agent

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# The tests run the test tree's own kiv-agent, $(BUILD)/bin/kiv-agent; $(BUILD)/kiv-agent stays the
# program `make` built, whatever `make build` and `make test` do.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DKIV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKIV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build-bench -G Ninja -DKIV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target benchmarks
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done

# Builds the tree with clang 16, libFuzzer's coverage and ASan+UBSan, then runs every harness for
# FUZZ_SECONDS, FUZZ_JOBS at once (FUZZERS="a b" picks some). What they find lands in
# fuzz/crashes/<name>/, which `make test` replays.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZERS ?=
FUZZ_SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# clang 16 has the conditionally trivial special members libstdc++ 12's std::expected needs, but
# still announces the older concepts level, which hides std::expected from it.
FUZZ_STD = -U__cpp_concepts -D__cpp_concepts=202002L

fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $(FUZZ_SAN)" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(FUZZ_SAN) $(FUZZ_STD)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(FUZZ_SAN)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZERS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench $(FUZZ_BUILD)
