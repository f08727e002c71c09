// The console's JSON writer against nlohmann's own dump() on a generated engine rule file.
// Prints MB/s of both and the ratio. And finding the entries of a per-site settings file of
// 10,000 sites (what a one-site read or change needs) against decoding it whole.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "core/common/json.h"
#include "public/json_entries.h"
#include "public/waf_config.h"

namespace {

// About 5 MB of engine-style rules: arrays of small objects with texts, numbers and nested lists.
const pl::Json& RuleFile() {
    // Built once, on first use, and then shared. The fixed seed gives the same document in each
    // run, so figures from different runs can be compared.
    static const pl::Json doc = [] {
        std::mt19937 rng(42);
        auto word = [&](int n) {
            static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_-./";
            std::string s;
            // The size of kChars includes its closing zero byte, hence the minus one. Without it a
            // NUL could land in a text.
            for (int i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
            return s;
        };
        pl::Json root = pl::Json::object();
        pl::Json rules = pl::Json::array();
        size_t approx = 0;
        // The loop stops on the estimate, not on a measured size: 5,242,880 divided by 660 gives
        // 7,944 rules. The true size is printed by main.
        for (int i = 0; approx < 5 * 1024 * 1024; ++i) {
            pl::Json r = pl::Json::object();
            r["id"] = i;
            r["name"] = "rule-" + word(12);
            r["open"] = (i % 3) != 0;
            // Dividing by 7 mostly gives numbers with long fractions, which are costlier to print
            // than whole ones.
            r["level"] = static_cast<double>(rng() % 1000) / 7.0;
            r["ps"] = "\xe6\x8b\xa6\xe6\x88\xaa " + word(20) + " <script>&\"q\"";  // CJK, HTML and quotes
            pl::Json conds = pl::Json::array();
            for (int k = 0; k < 4; ++k) {
                pl::Json c = pl::Json::object();
                c["type"] = k % 2 ? "uri" : "ua";
                c["operator"] = "regexp";
                c["value"] = "^/" + word(30) + "\\.(php|jsp)$";
                c["weight"] = static_cast<int64_t>(rng() % 100);
                conds.push_back(std::move(c));
            }
            r["conditions"] = std::move(conds);
            r["ports"] = pl::Json::array({80, 443, static_cast<int64_t>(8000 + i % 1000)});
            // A braced list is evaluated from left to right, so the draws from rng keep their
            // order and the document stays the same.
            r["tags"] = pl::Json::array({word(5), word(6), pl::Json::array({word(3), 1.5, nullptr})});
            approx += 660;  // about what one rule encodes to
            rules.push_back(std::move(r));
        }
        root["rules"] = std::move(rules);
        root["version"] = "1.0";
        root["timestamp"] = int64_t(1700000000);
        return root;
    }();
    return doc;
}

// All three writer benchmarks use this one size as their bytes per iteration, whatever length
// their own output has. The MB/s figures therefore differ only by time, and their ratio is a ratio
// of speeds on the same document.
size_t OutputSize() {
    static const size_t n = pl::JsonEncode(RuleFile()).value().size();
    return n;
}

void BM_PalisorJsonEncode(benchmark::State& state) {
    const auto& doc = RuleFile();
    pl::JsonWriteOptions opt;
    // The argument becomes part of the benchmark's name: 1 turns HTML escaping on and is reported
    // as BM_PalisorJsonEncode/1, which main looks up by that text.
    opt.escape_html = state.range(0) != 0;
    for (auto _ : state) {
        auto out = pl::JsonEncode(doc, opt);
        benchmark::DoNotOptimize(out.value().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OutputSize()));
}
BENCHMARK(BM_PalisorJsonEncode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
    const auto& doc = RuleFile();
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OutputSize()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// An object with 10,000 different keys that share the same default settings, kept as text because
// both benchmarks below start from the encoded form.
const std::string& SiteSettingsFile() {
    static const std::string text = [] {
        pl::Json all = pl::Json::object();
        for (int i = 0; i < 10000; ++i) all["site" + std::to_string(i) + "_example_com_0"] = pl::pub::DefaultSiteSettings();
        return pl::JsonEncode(all).value();
    }();
    return text;
}

void BM_ScanSiteSettingsEntries(benchmark::State& state) {
    (void)SiteSettingsFile();  // made before the clock runs
    for (auto _ : state) benchmark::DoNotOptimize(pl::pub::ScanJsonEntries(SiteSettingsFile()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SiteSettingsFile().size()));
}
BENCHMARK(BM_ScanSiteSettingsEntries)->Unit(benchmark::kMillisecond);

void BM_DecodeSiteSettingsWhole(benchmark::State& state) {
    (void)SiteSettingsFile();
    // Decodes the same text that the scan above reads, so the bytes per second of the two can be
    // set side by side.
    for (auto _ : state) benchmark::DoNotOptimize(pl::JsonDecode(SiteSettingsFile()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SiteSettingsFile().size()));
}
BENCHMARK(BM_DecodeSiteSettingsWhole)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour codes are written only when standard output is a terminal, so a redirected report
    // stays plain text.
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // By the time a run is reported, the library has already divided the byte count by the
            // time, so the value is a rate. A later run of the same name replaces the earlier one.
            if (it != r.counters.end()) mbps_[r.benchmark_name()] = it->second.value / 1e6;
        }
    }
    std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Asking for the size builds the document here, before the first benchmark starts.
    std::printf("document: %.2f MB of JSON\n", static_cast<double>(OutputSize()) / 1e6);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const auto& m = rep.mbps_;
    auto get = [&](const std::string& k) {
        auto it = m.find(k);
        // A benchmark left out by a command-line filter has no entry and counts as 0.
        return it == m.end() ? 0.0 : it->second;
    };
    // These keys must match the registered function names and arguments exactly. After a rename
    // the lookup would quietly give 0.
    const double ours = get("BM_PalisorJsonEncode/1"), ours_plain = get("BM_PalisorJsonEncode/0"),
                 theirs = get("BM_NlohmannDump");
    // Guards the division below: when dump() was not run there is nothing to compare with, and the
    // summary is left out. With 300 against 200 MB/s the ratio prints as 1.50.
    if (theirs > 0) {
        std::printf("\nJsonEncode (HTML escaping): %8.1f MB/s\n", ours);
        std::printf("JsonEncode (no escaping):   %8.1f MB/s\n", ours_plain);
        std::printf("nlohmann dump():            %8.1f MB/s\n", theirs);
        std::printf("ratio JsonEncode / dump():  %8.2f (escaping) %.2f (plain)\n", ours / theirs, ours_plain / theirs);
    }
    return 0;
}
