// Database-held sites:
//  - rendering one site's vhost text (sites per second);
//  - creating a site end to end through the create_site action (checks, transaction, engine
//    entries, the vhost file, real `nginx -t` through the container stand-in), median and p99,
//    against a bare `nginx -t` of the same tree run alone (the ratio is what the console adds);
//  - reading and decoding every record of a site_info holding 10,000 sites;
//  - one page of the site list (get_site_list) over those 10,000 sites, with and without a
//    search text, against the 300 ms the list may take.
//   make bench   (needs the PALISOR_TEST_MYSQL_* variables of scripts/test-services.sh)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/request.h"
#include "core/settings.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/wafmastersite.h"
#include "providers/mysql.h"
#include "public/database.h"
#include "public/engine_control.h"
#include "public/resolver.h"
#include "public/waf_config.h"
#include "support/mysql_env.h"
#include "types/site.h"

namespace {

using namespace pl;
using Clock = std::chrono::steady_clock;

constexpr int kListedSites = 10000;
constexpr int kCreations = 60;

// Builds the site that the render benchmark uses directly and the two bulk benchmarks encode into
// each row. The fixed time passed to ApplySiteDefaults keeps the clock from being an input here.
types::SiteJson WorkedExample() {
    types::SiteJson s;
    s.SiteID = "shop_example_com_0";
    s.Status = 1;
    s.DomainList = {"shop.example.com"};
    s.Server.ListenPort = {"80"};
    s.Server.Upstream.PollingAlgorithm = "round_robin";
    s.Server.Upstream.Host = "$host_optimize";
    s.Server.Upstream.SourceProtocol = "http";
    s.Server.Upstream.Server.resize(1);
    s.Server.Upstream.Server[0].Address = "10.0.0.2";
    modules::ApplySiteDefaults(s, 1700000000);
    return s;
}

// A private home, host root and database; the site tables; the stand-in container program.
struct World {
    std::string dir, db_name;
    std::shared_ptr<db::MySql> admin, conn;
    // Becomes true only on the constructor's last line, so an early return at any step leaves the
    // world marked unusable.
    bool ok = false;

    World() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/palisor-site-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        // Set before the constructor's first call into the console's code. Home and root both lie
        // under dir, so the destructor's remove_all takes them away together.
        setenv("PALISOR_HOME", (dir + "/home").c_str(), 1);
        setenv("PALISOR_ROOT", (dir + "/root").c_str(), 1);
        setenv("PALISOR_DOCKER", (std::string(PALISOR_SOURCE_DIR) + "/tests/standins/docker").c_str(), 1);
        (void)common::MkdirAll(dir + "/home/config");
        (void)common::MkdirAll(dir + "/home/data");
        pub::InitEngineFiles();
        (void)common::WriteFileAtomic(dir + "/home/config/waf_site.json", R"({"cc":{"open":true},"cdn":false})");
        (void)common::WriteFileAtomic(dir + "/home/config/sqlite.json",
                                      R"({"default":{"DbFile":"data/console.db","PreFix":"pl_"}})");
        const auto env = testing::ReadMySqlEnv();
        if (!env) return;
        // This connection opens on the database that already exists, because the scratch one must
        // be created before conn can open on it. It also drops that database at the end.
        auto a = db::NewMySql(env->host, env->port, env->user, env->password, env->db, "");
        if (!a.ok()) return;
        admin = *a;
        // The process id keeps two runs at the same time from choosing the same database name.
        db_name = "site_bench_" + std::to_string(getpid());
        if (!admin->Exec("CREATE DATABASE `" + db_name + "` CHARACTER SET utf8mb4").ok()) return;
        // Describes the scratch database as the default connection. Its empty prefix matches the
        // bare table names that the benchmarks use through conn.
        Json entry = JsonRecord();
        entry["Host"] = env->host;
        entry["Port"] = env->port;
        entry["UserName"] = env->user;
        entry["Password"] = env->password;
        entry["DbName"] = db_name;
        entry["PreFix"] = "";
        Json m = Json::object();
        m["default"] = entry;
        (void)common::WriteFileAtomic(dir + "/home/config/mysql.json", JsonEncodeIndent(m).value(), 0600);
        auto c = db::NewMySql(env->host, env->port, env->user, env->password, db_name, "");
        if (!c.ok()) return;
        conn = *c;
        // A script that fails gives a true result, which ends construction with ok still false.
        for (const char* s : {"create_table_cluster_site_info.sql", "create_table_cluster_site_check.sql",
                              "create_table_cluster_ssl_info.sql"})
            if (providers::mysqlProvider::executeScript(*conn, s)) return;
        if (providers::mysqlProvider::createTableSiteReturnDomainCheck(*conn)) return;
        ok = true;
    }
    // Copes with a half-built world: either pointer may be null, and IF EXISTS covers a CREATE
    // DATABASE that failed. The error_code form of remove_all reports a failed removal without
    // throwing out of the destructor.
    ~World() {
        if (conn) conn->Close();
        if (admin) {
            (void)admin->Exec("DROP DATABASE IF EXISTS `" + db_name + "`");
            admin->Close();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The static is built on the first call only, so BM_RenderSiteText, which never calls this, runs
// without a database.
World& W() {
    static World w;
    return w;
}

void BM_RenderSiteText(benchmark::State& state) {
    const auto site = WorkedExample();
    for (auto _ : state) benchmark::DoNotOptimize(modules::RenderSiteConf(site));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderSiteText);

// Picks the sorted value at index p * size, rounded down and capped at the last one. With 60
// values, 0.5 gives index 30 and 0.99 gives 59 (from 59.4), so p99 is then the slowest sample. The
// vector must hold at least one value; it is taken by copy, so the caller's order is kept.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Every creation is timed on its own; a bare `nginx -t` over the same tree follows each one.
void BM_CreateSiteEndToEnd(benchmark::State& state) {
    auto& w = W();
    if (!w.ok) {
        state.SkipWithError(testing::kMySqlEnvMissing);
        return;
    }
    // The action is called by module and method name below, so the module has to be registered
    // first.
    modules::RegisterWafmastersite();
    std::vector<double> create_ms, test_ms;
    int n = 0;
    for (auto _ : state) {
        Json body = JsonDecode(R"({"site_name":"s","status":1,"server":{"listen_port":["80"],
            "ssl":{"is_ssl":0},"upstream":{"polling_algorithm":"round_robin","host":"$host_optimize",
            "source_protocol":"http","server":[{"address":"10.0.0.2"}]}}})").value();
        // The counter gives each creation its own domain, s0.example.com, then s1.example.com,
        // while the site name stays the same.
        body["domain_list"] = Json::array({"s" + std::to_string(n++) + ".example.com"});
        auto t0 = Clock::now();
        auto r = core::CallModuleActionSimulateAssertJson("Wafmastersite", "CreateSite", body);
        // Ends the creation's time and starts that of the bare test. The body was built before t0,
        // so neither figure includes it.
        auto t1 = Clock::now();
        // Two kinds of failure: the call gave no reply at all, or it gave a reply whose code is
        // not 0.
        if (!r.ok() || (*r)->Code != 0) {
            state.SkipWithError(r.ok() ? JsonDump((*r)->Res()).c_str() : r.err().Error().c_str());
            return;
        }
        auto bare = pub::ExecNginxCommand(settings::DockerCommand(), {"exec", "palisor_nginx", "nginx", "-t"});
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(bare.err);
        create_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        test_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double create_median = Percentile(create_ms, 0.5), test_median = Percentile(test_ms, 0.5);
    state.counters["create_median_ms"] = create_median;
    state.counters["create_p99_ms"] = Percentile(create_ms, 0.99);
    state.counters["bare_nginx_t_median_ms"] = test_median;
    // A creation median of 30 ms over a test median of 20 ms gives 1.5; a test median of 0 reports
    // 0 and avoids the division.
    state.counters["create_over_nginx_t"] = test_median > 0 ? create_median / test_median : 0;
}
// The count is fixed because each iteration leaves a site behind: a count chosen by the library
// would change how large the tree grows, and with it both timings.
BENCHMARK(BM_CreateSiteEndToEnd)->Iterations(kCreations)->Unit(benchmark::kMillisecond);

void BM_ReadTenThousandSites(benchmark::State& state) {
    auto& w = W();
    if (!w.ok) {
        state.SkipWithError(testing::kMySqlEnvMissing);
        return;
    }
    const auto site = WorkedExample();
    // Encoded once and stored in every row, so the rows differ only in id, name and creation time.
    const std::string server = modules::siteJsonToEntry(site)->Server;
    (void)w.conn->Exec("DELETE FROM site_info");
    Json rows = Json::array();
    for (int i = 0; i < kListedSites; ++i) {
        Json row = Json::object();
        row["site_id"] = "site_" + std::to_string(i);
        row["site_name"] = "site " + std::to_string(i);
        row["server"] = server;
        // A different time per row gives the descending sort a definite order, with site_9999
        // first.
        row["create_time"] = i;
        rows.push_back(std::move(row));
    }
    if (auto r = w.conn->NewQuery().Table("site_info").InsertAll(rows); !r.ok()) {
        state.SkipWithError(r.err().Error().c_str());
        return;
    }
    for (auto _ : state) {
        auto all = pub::M("site_info").Field(modules::SiteInfoColumns()).Order("create_time", "desc").Select();
        if (!all.ok()) {
            state.SkipWithError(all.err().Error().c_str());
            return;
        }
        size_t decoded = 0;
        // ok() adds 1 for a decoded record and 0 for a failed one.
        for (const auto& row : *all) decoded += modules::SiteJsonToBack(row).ok();
        // An exact match also notices leftovers: without the DELETE above, 60 sites from the
        // creation benchmark would bring the count to 10,060.
        if (decoded != kListedSites) state.SkipWithError("not every record decoded");
    }
    state.counters["sites"] = kListedSites;
}
BENCHMARK(BM_ReadTenThousandSites)->Unit(benchmark::kMillisecond);

// 10,000 sites with one domain each and an engine settings entry each; one list page per
// iteration through the route, as the front end asks for it.
void BM_SiteListPage(benchmark::State& state) {
    auto& w = W();
    if (!w.ok) {
        state.SkipWithError(testing::kMySqlEnvMissing);
        return;
    }
    // The argument comes from the registration below: 0 asks for the plain list, 1 adds the search
    // text.
    const bool search = state.range(0) != 0;
    const auto site = WorkedExample();
    const std::string server = modules::siteJsonToEntry(site)->Server;
    (void)w.conn->Exec("DELETE FROM site_info");
    (void)w.conn->Exec("DELETE FROM site_check");
    Json rows = Json::array(), checks = Json::array(), settings = Json::object();
    for (int i = 0; i < kListedSites; ++i) {
        const std::string id = "site_" + std::to_string(i);
        Json row = Json::object();
        row["site_id"] = id;
        row["site_name"] = "site " + std::to_string(i);
        row["server"] = server;
        row["create_time"] = i;
        rows.push_back(std::move(row));
        Json check = Json::object();
        check["site_id"] = id;
        check["domain_string"] = "s" + std::to_string(i) + ".example.com";
        check["port"] = "80";
        checks.push_back(std::move(check));
        settings[id] = Json{{"cc", Json{{"open", true}}}, {"cdn", false}, {"open", true}};
    }
    // One insert per table, with the rows chosen by table name; the first failure ends the
    // benchmark before anything is timed.
    for (const char* table : {"site_info", "site_check"})
        if (auto r = w.conn->NewQuery().Table(table).InsertAll(std::string(table) == "site_info" ? rows : checks); !r.ok()) {
            state.SkipWithError(r.err().Error().c_str());
            return;
        }
    if (Err e = pub::WriteSiteConfig(settings)) {
        state.SkipWithError(e.Error().c_str());
        return;
    }
    modules::RegisterWafmastersite();
    Json body = Json::object();
    // Of the numbers 0 to 9999, 280 contain "99", such as 99, 1990 and 9999.
    if (search) body["site_name"] = "99";  // names and domains with "99" in them
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = core::CallModuleActionSimulateAssertJson("Wafmastersite", "GetSiteList", body);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r.ok() || (*r)->Code != 0) {
            state.SkipWithError("the list failed");
            return;
        }
    }
    state.counters["page_median_ms"] = Percentile(ms, 0.5);
    state.counters["page_p99_ms"] = Percentile(ms, 0.99);
    state.counters["goal_ms"] = 300;
    // Below 1 the goal is met; a median of 150 ms gives 0.5.
    state.counters["median_over_goal"] = Percentile(ms, 0.5) / 300;
}
// With 30 samples the p99 index is 29 (from 29.7), so that counter shows the slowest page.
BENCHMARK(BM_SiteListPage)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

// The world behind W() is a static, so its scratch database and folder are removed after main
// returns.
BENCHMARK_MAIN();
