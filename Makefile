# Two commands on a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?= -G Ninja

.PHONY: deps configure build test run bench clean

deps:
	./scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	./scripts/test-services.sh run ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	./scripts/run-local.sh $(BUILD)

bench: deps
	# One configuration: the benchmarks measure optimised code only.
	cmake -S . -B $(BUILD)-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DPALISOR_TESTS=OFF -DPALISOR_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	./scripts/test-services.sh run ./scripts/run-bench.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
