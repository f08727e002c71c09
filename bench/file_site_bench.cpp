// File-held sites at scale: the nginx text of 10,000 sites (sites per second, the text alone and
// the whole step from the stored record to the written vhost file), and the site list over all
// of them (time of one whole list).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/engine_files.h"
#include "public/region_rules.h"
#include "public/site_create.h"
#include "public/site_json.h"
#include "public/site_list.h"
#include "public/site_nginx.h"
#include "public/waf_config.h"
#include "support/temp_home.h"

namespace {

using namespace pl;

constexpr int kSites = 10000;

struct Tree {
    pl::testing::TempHome home;
    std::vector<std::string> ids;
    std::vector<pub::SiteJson> sites;

    Tree() {
        // The bench links no test framework: plain writes, a failure ends it.
        if (common::MkdirAll(home.Home("config")) ||
            common::WriteFileAtomic(home.Home("config/waf_site.json"), R"({"mode":2,"cc":{"open":false}})"))
            std::abort();
        pub::InitEngineFiles();
        Json registry = Json::object(), settings = Json::object();
        for (int i = 0; i < kSites; ++i) {
            const std::string id = "site" + std::to_string(i) + "_example_com";
            pub::NewSiteSettings s;
            s.site_name = "site " + std::to_string(i);
            s.polling_algorithm = i % 3 ? "round_robin" : "ip_hash";
            s.host = "$host_optimize";
            s.ports = {"80", "8080"};
            s.listen_tags = {{{"site" + std::to_string(i) + ".example.com", "80"}}};
            pub::SiteJson site = pub::NewSiteJson(id, {"site" + std::to_string(i) + ".example.com"},
                                                  {"http://10.0.0.1:8080", "https://10.0.0.2"}, i % 2 == 0, s);
            (void)pub::WriteSiteJson(site);
            registry[id] = id;
            settings[id] = Json{{"mode", 2}, {"cdn", i % 4 == 0}, {"cc", Json{{"open", true}}}};
            ids.push_back(id);
            sites.push_back(std::move(site));
        }
        (void)pub::WriteJsonFile(home.Root("/www/palisor/nginx/conf.d/other/siteid.json"), registry);
        (void)pub::WriteSiteConfig(settings);
        (void)pub::WriteJsonFile(pub::ProvinceRuleFile(), Json::parse(R"([{"site":"allsite","region_id":"p"}])"));
        (void)pub::WriteJsonFile(pub::CityRuleFile(), Json::array());
    }
};

Tree& SharedTree() {
    static Tree t;
    return t;
}

// The upstream and server text of a record already in memory.
void BM_RenderText(benchmark::State& state) {
    Tree& t = SharedTree();
    size_t i = 0;
    for (auto _ : state) {
        const auto& site = t.sites[i % kSites];
        benchmark::DoNotOptimize(pub::RenderSiteUpstream(site.SiteId, site) + pub::RenderSiteServer(site.SiteId, site, false));
        ++i;
    }
    state.counters["sites_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderText);

// From the stored record to the written vhost file, as every edit does it.
void BM_RenderSiteConf(benchmark::State& state) {
    Tree& t = SharedTree();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pub::RenderSiteConf(t.ids[i++ % kSites]));
    state.counters["sites_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderSiteConf)->Unit(benchmark::kMillisecond);

// One whole list of the 10,000 sites.
void BM_SiteList(benchmark::State& state) {
    SharedTree();
    size_t rows = 0;
    for (auto _ : state) rows = pub::GetSitesInfo("").size();
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SiteList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
