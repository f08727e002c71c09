// The engine layer: a locked read-change-write of one site's entry in site.json holding 10,000
// sites (both copies), against a plain whole-file write of the same bytes; and the round trip of
// one engine action to the loopback engine stand-in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/engine_control.h"
#include "public/waf_config.h"
#include "standins/engine_standin.h"

namespace {

constexpr int kSites = 10000;

// Builds a throwaway root and home folder under /tmp, fills them with the settings of kSites sites
// and deletes them when the program ends.
struct Tree {
    std::string dir;
    Tree() {
        char tmpl[] = "/tmp/palisor-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        // Both variables are set before the first call that writes site files, so that those calls
        // work inside the temporary tree.
        setenv("PALISOR_ROOT", (dir + "/root").c_str(), 1);
        setenv("PALISOR_HOME", (dir + "/home").c_str(), 1);
        for (const char* d : {"/root/www/palisor/vhost/site_json", "/root/www/palisor/nginx/conf.d/waf/config", "/home"})
            (void)pl::common::MkdirAll(dir + d);
        pl::Json sites = pl::Json::object();
        for (int i = 0; i < kSites; ++i) {
            // The text is decoded anew for each site because the result is moved into the map on
            // the line below.
            pl::Json e = pl::JsonDecode(R"({"mode":2,"cc":{"open":true,"cycle":60,"limit":120,"endtime":300},
                "sql":{"mode":2,"ps":"SQL注入"},"xss":{"mode":2,"ps":"XSS"},"cdn":false,"admin_protect":[]})").value();
            sites["site_" + std::to_string(i) + "_com"] = std::move(e);
        }
        (void)pl::pub::WriteSiteConfig(sites);
        (void)pl::common::WriteFileAtomic(dir + "/root/www/palisor/nginx/conf.d/waf/config/config.json",
                                          R"({"route_token":"bench-token"})");
    }
    ~Tree() {
        // With an error_code, remove_all reports a failure there instead of throwing out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The library may call a benchmark function several times while it looks for an iteration count.
// The static keeps the 10,000 sites from being built again each time.
Tree& T() {
    static Tree t;
    return t;
}

void BM_SiteEntryUpdateLocked(benchmark::State& state) {
    T();
    int i = 0;
    for (auto _ : state) {
        const std::string id = "site_" + std::to_string(i++ % kSites) + "_com";
        pl::Err e = pl::pub::UpdateSiteConfig([&](pl::Json& s) {
            // The increment above has already happened when the lambda reads i by reference: the
            // first pass takes site_0_com and sets its mode to 1.
            s[id]["mode"] = i % 3;
            return pl::Err();
        });
        if (e) state.SkipWithError(e.Error().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainWriteSameBytes(benchmark::State& state) {
    T();
    const auto files = pl::pub::SiteConfigFiles();
    // T() above must have run first, because these files exist only once the tree is built. One
    // copy's bytes serve for both writes.
    const std::string bytes = pl::common::ReadFile(files.second).value();
    for (auto _ : state) {
        // The same two whole files, without reading, decoding or locking.
        (void)pl::common::WriteFileAtomic(files.first, bytes);
        (void)pl::common::WriteFileAtomic(files.second, bytes);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineActionRoundTrip(benchmark::State& state) {
    T();
    pl::standins::EngineStandin engine;
    setenv("PALISOR_ENGINE_URL", engine.Url().c_str(), 1);
    for (auto _ : state) {
        auto r = pl::pub::EngineNotify(pl::pub::kUpdateConfig);
        if (!r.ok()) state.SkipWithError(r.err().Error().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SiteEntryUpdateLocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineActionRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
