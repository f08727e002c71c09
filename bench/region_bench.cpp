// IP-to-region lookups per second on one thread, over the region file carried in the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "public/convert.h"
#include "public/ip_search.h"

namespace {

std::vector<std::string> RandomAddresses(size_t n) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> any;
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(pl::pub::LongToIp(any(rng)));
    }
    return out;
}

// The raw text: the map access, the binary search and the copy.
void BM_GetIPAreaSrc(benchmark::State& state) {
    const auto ips = RandomAddresses(1 << 16);
    (void)pl::pub::GetIPAreaSrc("1.1.1.1");  // loads the file outside the timing
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pl::pub::GetIPAreaSrc(ips[i++ & (ips.size() - 1)]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["lookups_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetIPAreaSrc);

// The split record the handlers use.
void BM_GetIPAreaIpInfo(benchmark::State& state) {
    const auto ips = RandomAddresses(1 << 16);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pl::pub::GetIPAreaIpInfo(ips[i++ & (ips.size() - 1)], "CN"));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["lookups_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetIPAreaIpInfo);

}  // namespace

BENCHMARK_MAIN();
