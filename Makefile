# The project's commands. `make test` is the one CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run package clean bench sanitize fuzz

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The summary ends with why tests were skipped and how to run them (the long
# fault tests: KELO_LONG_TESTS=1, or `make sanitize`).
test: build
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
		bash scripts/skipped-tests $(BUILD); exit $$status

run: build
	@bash scripts/demo

# $(BUILD)/kelo-bot_VERSION_amd64.deb and $(BUILD)/kelo-broker_VERSION_amd64.deb
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelo-bot kelo-broker kelo-sink kelo_package_docs
	@cd $(BUILD) && cpack -G DEB

# The long fault tests and the sanitizer builds with their tests (build-asan/, build-tsan/).
sanitize: build
	@BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/ci-sanitizers long asan tsan

# Each fuzzer for FUZZ_SECONDS (default 600) from its seeds and what earlier runs found
# (build-fuzz/corpus/); findings land in build-fuzz/findings/.
FUZZ_SECONDS ?= 600
fuzz: deps
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/ci-sanitizers fuzz

# Benchmarks (not part of `make test` or CI): a Release build with the bench
# targets in $(BENCH_BUILD), then one table of every figure. The seeded
# journal it reads is generated once and kept in $(BENCH_BUILD)/bench-data/.
BENCH_BUILD ?= build-bench
BENCH_JOBS ?= 2
# More options for bench/run_bench.py, e.g. BENCH_ARGS="--only throughput --cpus 8-12".
BENCH_ARGS ?=
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(BENCH_JOBS) --target kelo-bot kelo-broker kelo_format_bench \
		kelo_follow_bench kelo_bench_journal kelo_agent_bench kelo_publish_load
	@python3 bench/run_bench.py --build $(BENCH_BUILD) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
