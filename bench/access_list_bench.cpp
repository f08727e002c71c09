// The IP deny list at 100,000 entries: importing 100,000 lines into an empty list and into a
// list of 100,000 (the whole road of the import: lock, read, merge, sort, encode, write), and
// one listing page of the full list through its API action. The goal of the import is under 2 s.
#include <benchmark/benchmark.h>

#include <string>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/limit.h"
#include "public/convert.h"
#include "public/rule_lists.h"
#include "support/temp_home.h"

namespace {

namespace lists = pl::pub::lists;
using pl::Json;

constexpr int kLines = 100000;

// 100,000 distinct import lines starting at the given /8, a mix of addresses, ranges and networks.
Json Lines(int first_octet) {
    Json lines = Json::array();
    for (int i = 0; i < kLines; ++i) {
        const std::string base = std::to_string(first_octet) + "." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        if (i % 10 == 1) lines.push_back(base + "/32");
        else if (i % 10 == 2) lines.push_back(base + "-" + base);
        else lines.push_back(base);
    }
    return lines;
}

void Write(const std::string& path, const std::string& text) {
    (void)pl::common::MkdirAll(pl::common::DirName(path));
    if (auto e = pl::common::WriteFileAtomic(path, text)) throw std::runtime_error(e.Error());
}

void Import(const std::string& path, const Json& lines) {
    auto u = lists::UpdateIpList(path, [&](Json& list) { return lists::ImportIpLines(list, lines, {}, 1700000000); });
    if (!u.ok()) throw std::runtime_error(u.err.Error());
}

void BM_ImportIntoEmptyList(benchmark::State& state) {
    pl::testing::TempHome home;
    const std::string path = lists::PathOf(*lists::ByNumber(1));
    const Json lines = Lines(10);
    for (auto _ : state) {
        state.PauseTiming();
        Write(path, "[]");
        state.ResumeTiming();
        Import(path, lines);
    }
    state.counters["lines"] = kLines;
    state.counters["goal_ms"] = 2000;
}
BENCHMARK(BM_ImportIntoEmptyList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportIntoFullList(benchmark::State& state) {
    pl::testing::TempHome home;
    const std::string path = lists::PathOf(*lists::ByNumber(1));
    Write(path, "[]");
    Import(path, Lines(10));
    const std::string full = pl::common::ReadFile(path).value();
    const Json lines = Lines(11);
    for (auto _ : state) {
        state.PauseTiming();
        Write(path, full);
        state.ResumeTiming();
        Import(path, lines);
    }
    state.counters["entries_before"] = kLines;
    state.counters["goal_ms"] = 2000;
}
BENCHMARK(BM_ImportIntoFullList)->Unit(benchmark::kMillisecond)->Iterations(3);

// One page of 20 from the 100,000 entries, as the list view asks for it.
void BM_ListingPage(benchmark::State& state) {
    pl::testing::TempHome home;
    const std::string path = lists::PathOf(*lists::ByNumber(1));
    Write(path, "[]");
    Import(path, Lines(10));
    pl::modules::RegisterLimit();
    const Json body = Json{{"types", 1}, {"p", 3}, {"p_size", 20}, {"keyword", ""}};
    for (auto _ : state) {
        auto r = pl::core::CallModuleActionSimulateAssertJson("Limit", "GetIp", body);
        if (!r.ok() || (*r)->Code != 0) throw std::runtime_error("listing failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListingPage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
