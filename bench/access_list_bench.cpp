// The allow and deny lists and the IP groups at scale, through their API actions with the request
// body as the browser sends it:
//   - importing 1,000,000 lines into each family's list (and 1,000,000 members into one IP group):
//     time (goal < 10 s) and the peak of resident memory the import adds (goal < 200 MB);
//   - the same list emptied afterwards: resident memory against where it was before the body was
//     made (goal: within 50 MB);
//   - one listing page of a 200,000-entry list (goal < 100 ms).
//
// At the end a table gives every figure of every list kind beside its goal, with the load average.
//
//   make bench   (or: ./build-bench/bench_access_list_bench)
#include <benchmark/benchmark.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/ip_group.h"
#include "modules/limit.h"
#include "public/rule_lists.h"
#include "providers/sqlite.h"
#include "support/temp_home.h"
#include "types/paths.h"

namespace {

namespace lists = pl::pub::lists;
using pl::Json;

constexpr int kImportLines = 1'000'000;
constexpr int kListedEntries = 200'000;

int64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
    return 0;
}
double Mb(int64_t kb) { return static_cast<double>(kb) / 1024; }

// The figures of one list kind for the closing table (negative: not measured in this run).
struct Figures {
    int lines = 0;
    double import_s = -1, extra_mb = -1, after_mb = -1, page_ms = -1;
};
std::map<std::string, Figures>& Table() {
    static std::map<std::string, Figures> table;
    return table;
}
std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// The i-th line of a family, all distinct: addresses, ranges (not in groups) and networks;
// User-Agents of a common length; URIs with a match kind.
std::string Line(lists::Family f, int i, bool group) {
    const std::string n = std::to_string(i);
    if (f == lists::Family::kIp) {
        const std::string a = std::to_string(10 + i / 16777216) + "." + std::to_string(i / 65536 % 256) + "." +
                              std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        if (i % 10 == 1) return a + "/32";
        if (i % 10 == 2 && !group) return a + "-" + a;
        return a;
    }
    if (f == lists::Family::kUa) return "Mozilla/5.0 (compatible; crawler-" + n + "; +https://bots.example/)";
    return "/shop/item/" + n + (i % 3 == 0 ? "||prefix" : i % 3 == 1 ? "||keyword" : "||=");
}

// The body of an import as the browser posts it.
std::string ImportBody(const std::string& head, lists::Family f, int lines, bool group = false) {
    std::string body;
    body.reserve(static_cast<size_t>(lines) * 80 + head.size() + 2);  // untouched pages stay out of RSS
    body = head;
    for (int i = 0; i < lines; ++i) {
        if (i) body += ',';
        body += '"';
        body += Line(f, i, group);
        body += '"';
    }
    body += "]}";  // in place: a copy would hold the body twice and count in the peak
    return body;
}

// Runs an action with a raw JSON body; the reply's "res".
Json CallRes(const char* module, const char* action, std::string body) {
    pl::core::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    auto out = pl::core::ModuleRegistry().Call(module, action, std::any(&r));
    if (!out.ok()) throw std::runtime_error(out.err().Error());
    auto reply = std::any_cast<pl::core::ResponsePtr>(*out);
    auto json = std::dynamic_pointer_cast<pl::core::JsonResponse>(reply);
    if (!json) return "(not json)";
    return json->Res();
}
std::string Call(const char* module, const char* action, std::string body) {
    const Json res = CallRes(module, action, std::move(body));
    return res.is_string() ? res.get<std::string>() : pl::JsonDump(res).substr(0, 200);
}

// The folders, the operation log's database and the rule folder of a console home.
void Prepare() {
    Json entry = pl::JsonRecord();
    entry["DbFile"] = "data/console.db";
    entry["PreFix"] = "pl_";
    Json config = Json::object();
    config["default"] = entry;
    if (pl::common::MkdirAll(pl::common::AbsPath("./config")) || pl::common::MkdirAll(pl::common::AbsPath("./data")) ||
        pl::common::WriteFileAtomic(pl::common::AbsPath("./config/sqlite.json"), pl::JsonEncodeIndent(config).value()) ||
        pl::providers::sqliteProvider::CreateDatabases() || pl::common::MkdirAll(pl::types::WafRuleDir()))
        throw std::runtime_error("console home");
}

struct Import {
    const char* name;
    const char* module;
    const char* action;
    const char* head;  // the body up to the first line
    int list;
    lists::Family family;
    const char* clear_action;
    const char* clear_body;
    const char* success;
};

void RunImport(benchmark::State& state, const Import& im) {
    pl::testing::TempHome home;
    Prepare();
    pl::modules::RegisterLimit();
    pl::modules::RegisterInset();
    const int lines = static_cast<int>(state.range(0));
    double import_s = 0;
    int64_t extra_kb = 0, after_kb = 0;
    for (auto _ : state) {
        pl::common::GiveMemoryBack();
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak from here on
        // The body counts: the console holds it while the import runs.
        const int64_t start_kb = StatusKb("VmRSS:"), before_kb = start_kb;
        std::string body = ImportBody(im.head, im.family, lines, std::string(im.action) == "SetIpGroup");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = Call(im.module, im.action, std::move(body));
        import_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        extra_kb = StatusKb("VmHWM:") - before_kb;
        if (reply != im.success) {
            state.SkipWithError(("import: " + reply).c_str());
            break;
        }
        state.PauseTiming();
        const std::string cleared = Call(im.module, im.clear_action, im.clear_body);
        after_kb = StatusKb("VmRSS:") - start_kb;
        state.ResumeTiming();
        if (cleared.find("成功") == std::string::npos) {
            state.SkipWithError(("clear: " + cleared).c_str());
            break;
        }
    }
    std::printf("%-24s %8d lines: import %6.2f s (goal < 10 s), peak extra RSS %6.1f MB (goal < 200 MB), "
                "RSS after emptying %+6.1f MB (goal within 50 MB)\n",
                im.name, lines, import_s, Mb(extra_kb), Mb(after_kb));
    Figures& f = Table()[im.name];
    if (lines >= f.lines) {
        f.lines = lines;
        f.import_s = import_s;
        f.extra_mb = Mb(extra_kb);
        f.after_mb = Mb(after_kb);
    }
    state.counters["import_s"] = import_s;
    state.counters["goal_s"] = 10;
    state.counters["extra_RSS_MB"] = Mb(extra_kb);
    state.counters["goal_RSS_MB"] = 200;
    state.counters["after_clear_MB"] = Mb(after_kb);
    state.counters["goal_after_MB"] = 50;
}

const Import kIpImport{"IP deny list", "Limit", "SetInto", R"({"types":1,"data":[)", 1, lists::Family::kIp,
                       "ClearData", R"({"type":1})", "导入设置成功"};
const Import kUaImport{"User-Agent deny list", "Limit", "SetInto", R"({"types":3,"data":[)", 3, lists::Family::kUa,
                       "ClearData", R"({"type":3})", "导入设置成功"};
const Import kUrlImport{"URI allow list", "Limit", "SetInto", R"({"types":4,"data":[)", 4, lists::Family::kUrl,
                        "ClearData", R"({"type":4})", "导入设置成功"};
const Import kGroupImport{"IP group", "Inset", "SetIpGroup", R"({"name":"big","data":[)", 0, lists::Family::kIp,
                          "DelIpGroup", R"({"name":"big"})", "添加IP组-【big】成功"};

void BM_ImportIpLines(benchmark::State& s) { RunImport(s, kIpImport); }
void BM_ImportUaLines(benchmark::State& s) { RunImport(s, kUaImport); }
void BM_ImportUrlLines(benchmark::State& s) { RunImport(s, kUrlImport); }
void BM_ImportGroupMembers(benchmark::State& s) { RunImport(s, kGroupImport); }
BENCHMARK(BM_ImportIpLines)->Arg(kImportLines / 25)->Arg(kImportLines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ImportUaLines)->Arg(kImportLines / 25)->Arg(kImportLines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ImportUrlLines)->Arg(kImportLines / 25)->Arg(kImportLines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ImportGroupMembers)->Arg(kImportLines / 25)->Arg(kImportLines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One page of 20 (the third) of a 200,000-entry list, as the list view asks for it.
void ListingPage(benchmark::State& state, const Import& im, const char* action) {
    pl::testing::TempHome home;
    Prepare();
    pl::modules::RegisterLimit();
    if (Call("Limit", "SetInto", ImportBody(im.head, im.family, kListedEntries)) != im.success)
        throw std::runtime_error("import failed");
    const std::string body = R"({"types":)" + std::to_string(im.list % 2) + R"(,"p":3,"p_size":20,"keyword":""})";
    double total_ms = 0;
    int pages = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const Json res = CallRes("Limit", action, body);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++pages;
        if (!res.is_object() || res.value("total", 0) != kListedEntries || res["list"].size() != 20)
            throw std::runtime_error("listing: " + pl::JsonDump(res).substr(0, 200));
    }
    if (pages) Table()[im.name].page_ms = total_ms / pages;
    state.counters["entries"] = kListedEntries;
    state.counters["goal_ms"] = 100;
}
void BM_ListingPageIp(benchmark::State& s) { ListingPage(s, kIpImport, "GetIp"); }
void BM_ListingPageUa(benchmark::State& s) { ListingPage(s, kUaImport, "GetUa"); }
void BM_ListingPageUrl(benchmark::State& s) { ListingPage(s, kUrlImport, "GetUrl"); }
BENCHMARK(BM_ListingPageIp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ListingPageUa)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ListingPageUrl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void PrintTable(const std::string& load_before) {
    std::printf("\nList kind               lines   import s (< 10)   peak extra RSS MB (< 200)   RSS after emptying MB (within 50)"
                "   page of %d ms (< 100)\n",
                kListedEntries);
    auto figure = [](double v, const char* form) {
        char text[32];
        if (v < 0) return std::string("-");
        std::snprintf(text, sizeof text, form, v);
        return std::string(text);
    };
    for (const auto& [name, f] : Table())
        std::printf("%-22s %7d   %15s   %25s   %33s   %19s\n", name.c_str(), f.lines, figure(f.import_s, "%.2f").c_str(),
                    figure(f.extra_mb, "%.1f").c_str(), figure(f.after_mb, "%+.1f").c_str(),
                    figure(f.page_ms, "%.1f").c_str());
    std::printf("(an IP group has no paged listing)\nload average before: %s, after: %s\n", load_before.c_str(),
                LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string load = LoadAverage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable(load);
    return 0;
}
