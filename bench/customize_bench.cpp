// Custom rules: the condition language (expressions per second, parse and print, for a short and
// a 4 KiB expression) and the rebuild of the engine's rule file from 10,000 stored rules (the
// whole road: SQLite read, conversion, encoding, atomic write, engine notice to a loopback
// stand-in), next to the in-memory build of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "modules/customize.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "types/condition_expression.h"
#include "types/customize.h"

namespace {

// Times parsing and printing of a condition text, then several routes from 10,000 rules to the
// bytes of a rule file. The rule benchmarks share one Store, built on first use, which keeps the
// rules in memory and also inserts them into SQLite, so both routes start from the same rules. Two
// more benchmarks time the conversion to JSON and the encoding apart. Figures collects results by
// benchmark name during the run, and main prints the closing summary from them.
const std::string& ShortExpression() {
    static const std::string s = "ip = '10.0.0.1' or (uri ^= '/admin' and method = 'POST')";
    return s;
}

// About 4 KiB of groups of three conditions of every operator kind.
const std::string& LongExpression() {
    static const std::string s = [] {
        const char* conds[] = {"uri ^= '/static/app'", "param.user_id != '42'", "ip in {'10.0.0.1','10.0.0.2','10.0.0.3'}",
                               "request_header.x-token regexp '^[a-f0-9]{32}$'", "method not in {'PUT','DELETE'}",
                               "referer %= 'example.com'", "uri_with_param $= '.php?x=1'", "user-agent = 'curl/8.0'"};
        std::string out;
        // Adds whole groups until the text reaches 4096 bytes, so it ends slightly above that.
        // Group 0 takes conditions 0, 3 and 5, group 1 takes 1, 4 and 6; the offsets differ modulo
        // 8, so no group holds a condition twice.
        for (int i = 0; out.size() < 4096; ++i) {
            if (!out.empty()) out += " or ";
            out += "(" + std::string(conds[i % 8]) + " and " + conds[(i + 3) % 8] + " and " + conds[(i + 5) % 8] + ")";
        }
        return out;
    }();
    return s;
}

// The benchmark argument selects the text: 0 is the short one, anything else the long one.
const std::string& Expression(int64_t which) { return which ? LongExpression() : ShortExpression(); }

void BM_Parse(benchmark::State& state) {
    const std::string& text = Expression(state.range(0));
    for (auto _ : state) {
        auto root = pl::types::ParseExpression(text);
        // The tree is local to the iteration, so freeing it is timed along with the parse.
        benchmark::DoNotOptimize(root.Children->size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

void BM_Print(benchmark::State& state) {
    // Parsed once ahead of the loop, so that printing alone is timed.
    const std::optional<pl::types::Node> root = pl::types::ParseExpression(Expression(state.range(0)));
    for (auto _ : state) {
        auto text = pl::types::PrintCondition(root);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Print)->Arg(0)->Arg(1);

constexpr int kRules = 10000;

// Rule i: a short condition tree; every third rule tied to two of 100 sites.
pl::types::Entry MakeRule(int i) {
    pl::types::Entry e;
    e.Id = i + 1;
    e.Name = "rule " + std::to_string(i) + " <admin>";
    e.CreateTime = 1700000000 + i;
    e.Status = 1;
    // Rules 0, 3, 6 and so on aren't global and get two sites: rule 3 has site_3 and site_10, rule
    // 99 has site_99 and site_6. The step of 7 keeps the two different.
    e.IsGlobal = i % 3 ? 1 : 0;
    if (!e.IsGlobal) e.Servers = {"site_" + std::to_string(i % 100), "site_" + std::to_string((i + 7) % 100)};
    e.ExecutePhase = "access";
    e.Act = pl::types::Action{};
    e.Act->Type = "deny";
    e.Root = pl::types::ParseExpression(ShortExpression());
    return e;
}

// Members are built in declaration order, so the temporary home and the stub engine exist before
// the constructor body uses them, and they are destroyed after the rules and links.
struct Store {
    pl::testing::TempHome home;
    pl::testing::StubHttpServer engine{
        [](const pl::testing::StubRequest&) { return pl::testing::StubReply(200, R"({"status":true})"); }};
    std::vector<pl::types::Entry> rules;
    std::vector<pl::types::WebsiteRuleLink> links;

    Store() {
        // The stub's address is known only at run time, so it is passed on through the environment
        // before a rebuild can run.
        setenv("PALISOR_ENGINE_URL", engine.Url("").c_str(), 1);
        (void)pl::common::MkdirAll(home.Home("data"));
        (void)pl::common::MkdirAll(home.Root("/www/palisor/nginx/conf.d/waf/rule"));
        (void)pl::common::MkdirAll(home.Root("/www/palisor/nginx/conf.d/waf/config"));
        pl::Json conf = pl::Json::object();
        conf["default"] = pl::Json{{"DbFile", "data/console.db"}, {"PreFix", "pl_"}};
        (void)pl::common::MkdirAll(home.Home("config"));
        (void)pl::common::WriteFileAtomic(home.Home("config/sqlite.json"), pl::JsonDump(conf));
        (void)pl::common::WriteFileAtomic(home.Root("/www/palisor/nginx/conf.d/waf/config/config.json"),
                                          R"({"route_token":"t"})");
        (void)pl::providers::sqliteProvider::CreateDatabases();
        (void)pl::pub::SqliteWithClose([&](pl::db::Sqlite& conn) -> pl::Result<pl::Json> {
            (void)conn.Begin();
            // All inserts share one transaction; otherwise SQLite would commit each of the 10,000
            // rules on its own.
            for (int i = 0; i < kRules; ++i) {
                rules.push_back(MakeRule(i));
                auto id = pl::modules::InsertCustomizeRule(conn, rules.back().ToEntryFromDatabase().value());
                // A link carries the id returned by the insert, not the Id set in MakeRule. The
                // 3,334 rules that aren't global give 6,668 links.
                for (const auto& s : rules.back().Servers) links.push_back({*id, s});
            }
            (void)conn.Commit();
            return pl::Json(nullptr);
        });
    }
};

Store& TheStore() {
    // The benchmarks call this ahead of their timed loops, so filling the tables isn't measured.
    static Store s;
    return s;
}

void BM_RebuildRuleFileFromTables(benchmark::State& state) {
    // Needed even though the loop doesn't use it: the first call creates the home, the tables and
    // the engine address that the rebuild depends on.
    auto& store = TheStore();
    for (auto _ : state) {
        auto err = pl::modules::CustomizeInstance().syncConfigFile();
        if (err) state.SkipWithError(err.Error().c_str());
    }
    state.SetLabel(std::to_string(kRules) + " rules");
    benchmark::DoNotOptimize(store.rules.size());
}
BENCHMARK(BM_RebuildRuleFileFromTables)->Unit(benchmark::kMillisecond);

void BM_BuildRuleFileInMemory(benchmark::State& state) {
    auto& store = TheStore();
    for (auto _ : state) {
        auto bytes = pl::modules::BuildCustomizeFile(store.rules, store.links);
        benchmark::DoNotOptimize(bytes.value().data());
    }
    state.SetLabel(std::to_string(kRules) + " rules");
}
BENCHMARK(BM_BuildRuleFileInMemory)->Unit(benchmark::kMillisecond);

// Covers the conversion of each rule to JSON and the freeing of the array, without encoding.
void BM_ToJsonOnly(benchmark::State& state) {
    auto& store = TheStore();
    for (auto _ : state) {
        pl::Json a = pl::Json::array();
        for (const auto& r : store.rules) a.push_back(pl::ToJson(r));
        benchmark::DoNotOptimize(a.size());
    }
}
BENCHMARK(BM_ToJsonOnly)->Unit(benchmark::kMillisecond);
void BM_EncodeOnly(benchmark::State& state) {
    auto& store = TheStore();
    // Converted once outside the loop, which leaves only the encoding on the clock.
    pl::Json a = pl::Json::array();
    for (const auto& r : store.rules) a.push_back(pl::ToJson(r));
    for (auto _ : state) {
        auto t = pl::JsonEncode(a);
        benchmark::DoNotOptimize(t.value().size());
    }
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

// Passes the runs to the console reporter first, so the usual output still appears, and then keeps
// the figures main needs.
class Figures : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // This counter comes from SetItemsProcessed, so benchmarks that don't call it have no
            // entry in per_second.
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) per_second[r.benchmark_name()] = it->second.value;
            // The parse and print benchmarks keep the default unit, nanoseconds, and so stay out
            // of this map.
            if (r.time_unit == benchmark::kMillisecond) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> per_second, ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // Yields 0 for a benchmark that a command-line filter left out. An argument is part of the
    // name, as in BM_Parse/0.
    auto rate = [&](const char* k) { return rep.per_second.count(k) ? rep.per_second[k] : 0.0; };
    std::printf("\nexpressions per second   parse        print\n");
    std::printf("short (%4zu bytes)   %12.0f %12.0f\n", ShortExpression().size(), rate("BM_Parse/0"), rate("BM_Print/0"));
    std::printf("long  (%4zu bytes)   %12.0f %12.0f\n", LongExpression().size(), rate("BM_Parse/1"), rate("BM_Print/1"));
    // Printed only if both benchmarks ran. A rebuild of 60 ms beside a build of 40 ms gives a
    // ratio of 1.50, the rest being the database, the file and the notice.
    if (rep.ms.count("BM_RebuildRuleFileFromTables") && rep.ms.count("BM_BuildRuleFileInMemory")) {
        const double whole = rep.ms["BM_RebuildRuleFileFromTables"], build = rep.ms["BM_BuildRuleFileInMemory"];
        std::printf("rule file of %d rules: rebuild from the tables %.1f ms, in-memory build %.1f ms, ratio %.2f\n",
                    kRules, whole, build, build > 0 ? whole / build : 0.0);
    }
    return 0;
}
