// Throughput of the shared cache under 8 threads: Set, Get and StepOrSet.
// Get and StepOrSet pass the sweeper's rendezvous on every call, so they show its cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/json.h"

namespace {

// Each benchmark thread walks the keys of one process-wide cache from its own starting point and
// reports operations per second. main prepares the cache and stores the whole ring of 1024 keys
// first, so BM_Get looks up keys that have been written. BM_StepOrSet works on 64 counter names of
// its own and leaves the ring alone.
constexpr int kKeys = 1024;

const std::vector<std::string>& Keys() {
    // Built once, on the first call. main makes that call while filling the cache, so the cost
    // stays out of the timed loops.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < kKeys; ++i) k.push_back("BENCH_KEY_" + std::to_string(i));
        return k;
    }();
    return keys;
}

void BM_Set(benchmark::State& state) {
    const auto& keys = Keys();
    // Threads start 97 keys apart (thread 0 at key 0, thread 7 at key 679), so they don't all
    // begin on the same key.
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pl::cache::Set(keys[i++ % kKeys], pl::Json(true), 600));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
    const auto& keys = Keys();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        auto v = pl::cache::Get(keys[i++ % kKeys]);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StepOrSet(benchmark::State& state) {
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        // The eight threads share these 64 counters, and building the name is part of the measured
        // time.
        benchmark::DoNotOptimize(pl::cache::StepOrSet("BENCH_COUNTER_" + std::to_string(i++ % 64), 600, 1));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Set)->Threads(8)->UseRealTime();
BENCHMARK(BM_Get)->Threads(8)->UseRealTime();
BENCHMARK(BM_StepOrSet)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A private program directory, so no session or log file lands beside the binary.
    const auto home = std::filesystem::temp_directory_path() / ("palisor-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // Set while no benchmark thread runs yet, since setenv must not race with getenv.
    setenv("PALISOR_HOME", home.c_str(), 1);
    pl::cache::Init();
    for (const auto& k : Keys()) (void)pl::cache::Set(k, pl::Json(1), 600);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
