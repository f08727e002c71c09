# Two commands on a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?= -G Ninja

.PHONY: deps configure build test run bench clean

deps:
	./scripts/deps.sh

# A configured tree reconfigures itself when a CMake file changes; run cmake again only for a
# new tree or other flags.
configure: deps
	@if [ "$$(cat $(BUILD)/.configured-with 2>/dev/null)" != "$(CMAKE_FLAGS) $(BUILD_TYPE)" ] || [ ! -f $(BUILD)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) && \
		printf '%s' "$(CMAKE_FLAGS) $(BUILD_TYPE)" >$(BUILD)/.configured-with; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	./scripts/test-services.sh run ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds only the programs a local run starts (the console, the seeder, the engine stand-in),
# not the tests and fuzz replays.
RUN_TARGETS = palisor palisor_statseed_tool palisor_engine_standin

run:
	@./scripts/run-local.sh --check-port
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@./scripts/run-local.sh $(BUILD)

bench: deps
	# One configuration: the benchmarks measure optimised code only.
	cmake -S . -B $(BUILD)-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DPALISOR_TESTS=OFF -DPALISOR_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	./scripts/test-services.sh run ./scripts/run-bench.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
