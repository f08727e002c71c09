// CC-attack detection against a private MariaDB database holding the engine's block table, the
// console's SQLite tables, the engine stand-in and a webhook robot that receives the alert.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/server_ip.h"
#include "providers/cron.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/notification/notification.h"
#include "standins/standins.h"
#include "support/loopback.h"
#include "support/manual_clock.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "tools/statseed/engine_stats.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using pl::testing::LocalTime;
using pl::testing::LocalUnix;
using pl::testing::ManualClock;
using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;

// The tests drive the CC check by writing block rows at chosen times, setting a manual clock and
// running the job, then reading back what it left. Rows go into the MariaDB block table, events
// and their addresses come out of SQLite, and the alert arrives at a local HTTP server. Times are
// offsets from this base, so ages in seconds are exact. A quiet counter in the cache carries state
// from one run to the next, which makes the order and spacing of runs part of each scenario. The
// remaining tests cover the figures an alert quotes and how its lines are formatted.
const int64_t kT0 = LocalUnix(2024, 5, 9, 16, 8, 0);

class CCJob : public pl::testing::PrivateMySqlTest {
protected:
    // The base set-up comes first because it opens conn_, which the next step uses to create the
    // statistics tables. The set-up calls return an error that tests true when something went
    // wrong, so ASSERT_FALSE means success here and throughout.
    void SetUp() override {
        PrivateMySqlTest::SetUp();
        ASSERT_FALSE(statseed::CreateTables(*conn_));
        pl::testing::Installer::Sqlite();
        ASSERT_FALSE(sqliteProvider::CreateDatabases());
        pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"),
                               R"({"route_token":"tok"})");
        // Host figures from the snapshot under tests/fixtures; the addresses as if looked up.
        setenv("PALISOR_PROC_ROOT", PALISOR_SOURCE_DIR "/tests/fixtures/host/proc", 1);
        setenv("PALISOR_ETC_ROOT", PALISOR_SOURCE_DIR "/tests/fixtures/host/etc", 1);
        // The order is public address first, local address second; the alert prints them the other
        // way round, local before public.
        ASSERT_FALSE(cache::Set(core::kServerIpCacheKey, Json::array({"203.0.113.9", "10.0.0.5"}), 86400));
        notification::Init();
        auto ding = notification::Notifier("dingding");
        ASSERT_TRUE(ding.ok());
        Json cfg = Json::object();
        cfg["url"] = hook.Url("/ding");
        // Apply does not store anything the test relies on: it returns a configured notifier, and
        // UpdateConfig on that one saves the robot's URL. From then on an alert lands in
        // hook.Received().
        auto next = (*ding)->Apply(cfg);
        ASSERT_TRUE(next.ok()) << next.err().Error();
        ASSERT_FALSE((*next)->UpdateConfig());
    }
    // The environment belongs to the whole process, so the fixture paths are removed before
    // another test can read them.
    void TearDown() override {
        unsetenv("PALISOR_PROC_ROOT");
        unsetenv("PALISOR_ETC_ROOT");
        PrivateMySqlTest::TearDown();
    }

    // Inserts one block row and returns its id, or 0 if the insert failed. It uses EXPECT because
    // gtest's ASSERT macros need a function that returns void. The host is derived from the server
    // name, so "a" becomes "a.test".
    int64_t Block(int64_t time, const std::string& ip, const std::string& uri, const std::string& server = "a",
                  const std::string& type = "cc") {
        statseed::Block b;
        b.time = time;
        b.ip = ip;
        b.uri = uri;
        b.server_name = server;
        b.host = server + ".test";
        b.block_type = type;
        b.ip_country = "中国";
        b.ip_province = "广东省";
        b.ip_city = "广州市";
        auto id = statseed::Insert(*conn_, b);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : 0;
    }
    Json Events() { return *pub::S("cc_log").Order("id").Select(); }
    // "uri ip request ip_type" of every address row, by event path.
    std::vector<std::string> Addresses() {
        std::vector<std::string> out;
        auto rows = pub::S("cc_ip_log").RawQuery(
            "SELECT l.uri, i.ip, i.request, i.ip_type FROM pl_cc_ip_log i JOIN pl_cc_log l ON l.id = i.cc_id "
            "ORDER BY l.uri, i.ip");
        for (const auto& r : *rows)
            out.push_back(r["uri"].get<std::string>() + " " + r["ip"].get<std::string>() + " " +
                          std::to_string(r["request"].get<int64_t>()) + " " + std::to_string(r["ip_type"].get<int64_t>()));
        return out;
    }
    std::vector<std::string> AlertTexts() {
        std::vector<std::string> out;
        for (const auto& r : hook.Received()) out.push_back(JsonDecode(r.body).value()["markdown"]["text"].get<std::string>());
        return out;
    }
    // The clock is set before the run because the job measures its window from the current time.
    // Tests read the tables and the received alerts straight after this returns.
    void RunAt(int64_t t) {
        clk.Set(ManualClock::At(t));
        cron.CheckCC();
    }

    // Members are built in the order they are declared, so home must stay above standins, which is
    // constructed from it.
    pl::testing::TempHome home;
    ManualClock clk{ManualClock::At(kT0)};
    pl::standins::Standins standins{home};
    StubHttpServer hook{[](const StubRequest&) { return StubReply(200, R"({"errcode":0})"); }};
    cronProvider cron;
};

TEST_F(CCJob, AnAttackOpensEventsCountsThemAndClosesAfterFiveQuietRuns) {
    Block(kT0 - 200, "9.9.9.9", "/x");  // older than the window
    const int64_t first = Block(kT0 - 50, "1.1.1.1", "/x");
    Block(kT0 - 40, "1.1.1.1", "/x");
    Block(kT0 - 30, "2.2.2.2", "/x");
    Block(kT0 - 20, "2001:db8::1", "/x");
    const int64_t last_cc = Block(kT0 - 10, "1.1.1.1", "/y");
    Block(kT0 - 5, "8.8.8.8", "/x", "b", "ip");  // not a CC block
    // Ids must rise with insertion, or comparing max_id with last_cc below would not show that the
    // newest row was taken.
    ASSERT_GT(last_cc, first);

    RunAt(kT0);
    Json ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e["servername"], "a");
        EXPECT_EQ(e["host"], "a.test");
        // Both events begin at the first CC row of the run, kT0 - 50, even /y, whose own single
        // row came at kT0 - 10. The update time starts one second later.
        EXPECT_EQ(e["create_time"], kT0 - 50);
        EXPECT_EQ(e["update_time"], kT0 - 49);
        // Both events store the newest CC id seen by the run, not the newest of their own path.
        // The later row of type "ip" has a higher id and is ignored.
        EXPECT_EQ(e["max_id"], last_cc);
        EXPECT_EQ(e["status"], 1);
    }
    EXPECT_EQ(ev[0]["uri"], "/x");
    EXPECT_EQ(ev[1]["uri"], "/y");
    EXPECT_EQ(Addresses(), (std::vector<std::string>{"/x 1.1.1.1 2 0", "/x 2.2.2.2 1 0", "/x 2001:db8::1 1 1",
                                                     "/y 1.1.1.1 1 0"}));
    const std::vector<std::string> lines = {
        "> IP地址: 10.0.0.5 (内) 203.0.113.9 (外)", "> 攻击开始时间: 2024-05-09 16:07:10", "> 攻击IP数量: 4",
        "> 服务器内存使用率: 50.00%",               "> 服务器CPU使用率: 0.00%",           "> 服务器负载: 0.52/0.58/0.59",
        "> 服务器当前QPS: 3/s",                     "> 服务器当前回源时间: 12.50ms"};
    // Comparing with a vector of one message also proves that two new events share a single alert.
    // The expected text goes through the same formatter, so this checks the lines and not the
    // markup.
    EXPECT_EQ(AlertTexts(), (std::vector<std::string>{notification::Message{kCCAlertTitle, lines}.DingDingText()}));

    // The attack goes on: new rows add to the counts, a new path opens an event without an alert,
    // and rows of other block types feed nothing.
    const int64_t t1 = kT0 + 60;
    for (int i = 0; i < 3; ++i) Block(t1 - 5, "1.1.1.1", "/x");
    const int64_t newest_cc = Block(t1 - 3, "4.4.4.4", "/z");
    Block(t1 - 2, "5.5.5.5", "/x", "a", "ip");
    RunAt(t1);
    ev = Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2]["uri"], "/z");
    // An event opened while others are already open begins at the time of the run, t1, not at its
    // row's time of t1 - 3.
    EXPECT_EQ(ev[2]["create_time"], t1);
    EXPECT_EQ(ev[2]["update_time"], t1 + 1);
    // Events without new rows, such as /y, move forward to the newest id too. This shared mark is
    // what keeps the next run from counting the same rows again.
    for (const auto& e : ev) EXPECT_EQ(e["max_id"], newest_cc);
    EXPECT_EQ(Addresses(), (std::vector<std::string>{"/x 1.1.1.1 5 0", "/x 2.2.2.2 1 0", "/x 2001:db8::1 1 1",
                                                     "/y 1.1.1.1 1 0", "/z 4.4.4.4 1 0"}));
    // A run that sees the same rows again counts nothing twice.
    RunAt(t1 + 30);
    EXPECT_EQ(Addresses().front(), "/x 1.1.1.1 5 0");
    EXPECT_EQ(hook.Received().size(), 1u);

    // Quiet runs: the fifth closes every open event at the newest block of any kind plus one,
    // but never before the event began (/z opened at t1, after that block).
    for (int i = 1; i <= 5; ++i) {
        // The run at t1 + 30 still had rows 35 s old in its window, so it was not quiet. The first
        // quiet run is at t1 + 90, when the newest CC row is 93 s old.
        RunAt(t1 + 30 + 60 * i);
        ev = Events();
        for (const auto& e : ev) EXPECT_EQ(e["status"], i < 5 ? 1 : 0) << "quiet run " << i;
    }
    EXPECT_EQ(ev[0]["update_time"], t1 - 2 + 1);
    EXPECT_EQ(ev[1]["update_time"], t1 - 2 + 1);
    EXPECT_EQ(ev[2]["update_time"], t1);
    // Closing resets the counter to 0, so a later attack needs five fresh quiet runs.
    EXPECT_EQ(cache::Get(kCCQuietCounter).value(), 0);
    // The next run is idle.
    RunAt(t1 + 30 + 60 * 6);
    EXPECT_EQ(Events(), ev);
    EXPECT_EQ(hook.Received().size(), 1u);
}

// A run that sees CC rows does not count but does not reset the counter either: in "qqaqqq" the
// quiet steps 1, 2, 4, 5 and 6 make five. A gap of 200 s does start over: in "qqgqqqq" step 3
// counts as the first, so step 7 is the fifth.
TEST_F(CCJob, QuietRunsCountWhileAtMost180sApart) {
    // q: a quiet run 60 s after the last; a: a run 60 s later that sees a new CC row; g: a quiet
    // run 200 s later (the counter has expired).
    const struct {
        const char* steps;
        size_t closed_after;  // 1-based step after which the events are closed
    } cases[] = {{"qqqqq", 5}, {"qqaqqq", 6}, {"qqgqqqq", 7}};
    int64_t base = kT0;
    for (const auto& c : cases) {
        (void)pub::S("cc_log").Delete();
        (void)cache::Remove(kCCQuietCounter);
        base += 100000;  // far from the rows of the case before
        int64_t now = base;
        Block(now - 1000, "1.1.1.1", "/x");
        // The open event is written directly, so the case starts with the quiet runs and needs no
        // attack run before them.
        ASSERT_TRUE(pub::S("cc_log")
                        .Insert(Json{{"servername", "a"}, {"uri", "/x"}, {"host", "a.test"}, {"create_time", now - 1000},
                                     {"update_time", now - 999}, {"max_id", 0}, {"status", 1}})
                        .ok());
        for (size_t i = 0; c.steps[i]; ++i) {
            now += c.steps[i] == 'g' ? 200 : 60;
            // The row is 60 s old in this run and inside the window; one step later it is 120 s
            // old and outside. It shares server and path with the open event, so no second event
            // appears.
            if (c.steps[i] == 'a') Block(now - 60, "3.3.3.3", "/x");
            RunAt(now);
            const bool closed = Events()[0]["status"] == 0;
            // Checking after each step catches an event that closes too early as well as one that
            // closes too late.
            EXPECT_EQ(closed, i + 1 >= c.closed_after) << c.steps << " step " << i + 1;
        }
    }
}

// A settings file without warning_open behaves as if it were true. The switch affects the alert
// alone: the event is recorded in all three cases.
TEST_F(CCJob, TheAlertSwitch) {
    const struct {
        const char* settings;
        size_t alerts;
    } cases[] = {{R"({"language":"CN"})", 1}, {R"({"warning_open":false})", 0}, {R"({"warning_open":true})", 1}};
    int64_t now = kT0;
    size_t alerts = 0;
    for (const auto& c : cases) {
        ASSERT_FALSE(core::Wconfigfile("./config/sysconfig.json", JsonDecode(c.settings).value()));
        (void)pub::S("cc_log").Delete();
        // The jump leaves the previous case's row outside the window, and the events were just
        // deleted, so each case opens its first event anew.
        now += 1000;
        Block(now - 10, "1.1.1.1", "/x");
        RunAt(now);
        EXPECT_EQ(Events().size(), 1u) << c.settings;
        // The robot keeps what it received, so the expected number adds up over the cases.
        alerts += c.alerts;
        EXPECT_EQ(hook.Received().size(), alerts) << c.settings;
    }
}

// The engine's reply is preferred. Without one that parses, the figures are averages from the
// minute table: at 16:08 the rows of 16:07 and 16:06 give (30 + 50) / 2 = 40 ms and (10 + 20) / 2
// = 15 QPS, with 16:02 too old. Valid JSON without msg gives zeros and no fallback.
TEST_F(CCJob, AlertFiguresFromTheEngineOrTheMinuteTable) {
    const int64_t now = LocalUnix(2024, 5, 9, 16, 8, 0);
    for (auto [minute, sec_request, proxy] : std::vector<std::tuple<int, int, int>>{{7, 10, 30}, {6, 20, 50}, {2, 1000, 1000}})
        ASSERT_TRUE(statseed::Insert(*conn_, statseed::RequestMinute{.server_name = "a", .date = "2024-05-09", .hour = 16,
                                                                      .minute = minute, .sec_request = sec_request,
                                                                      .avg_proxy_time = proxy})
                        .ok());
    ASSERT_TRUE(statseed::Insert(*conn_, statseed::RequestMinute{.server_name = "a", .date = "2024-05-09", .hour = 15,
                                                                  .minute = 59, .sec_request = 500, .avg_proxy_time = 500})
                    .ok());
    const std::string down = "http://127.0.0.1:" + std::to_string(pl::testing::FreeLoopbackPort());
    const struct {
        const char* name;
        int64_t at;
        std::string engine_url;  // empty: the stand-in
        const char* reply;
        // At 16:02 the three rows of the hour count, including those later than the clock: (1000 +
        // 30 + 50) / 3 = 360, and (1000 + 10 + 20) / 3 = 343.3, cut to 343.
        std::pair<double, double> want;  // (origin ms, qps)
    } cases[] = {
        {"engine figures", now, "", R"({"status":true,"msg":{"qps":7,"proxy_time":3.5}})", {3.5, 7}},
        {"reply without msg", now, "", R"({"status":false})", {0, 0}},
        {"reply not JSON", now, "", "busy", {40, 15}},
        {"engine down", now, down, "", {40, 15}},
        // The window starts at the full hour: 15:59 is left out, 16:02 counts.
        {"two minutes into the hour", LocalUnix(2024, 5, 9, 16, 2, 0), down, "", {360, 343}},
    };
    for (const auto& c : cases) {
        clk.Set(ManualClock::At(c.at));
        setenv("PALISOR_ENGINE_URL", c.engine_url.empty() ? standins.engine().Url().c_str() : c.engine_url.c_str(), 1);
        standins.engine().SetReply("/get_global_status", {200, c.reply});
        EXPECT_EQ(cron.NginxCount(), c.want) << c.name;
    }
    // A figure of another kind ends the run.
    setenv("PALISOR_ENGINE_URL", standins.engine().Url().c_str(), 1);
    // The QPS is a string here. It is neither converted nor replaced by the table's average: the
    // call throws.
    standins.engine().SetReply("/get_global_status", {200, R"({"msg":{"qps":"7","proxy_time":1}})"});
    EXPECT_ANY_THROW(cron.NginxCount());
}

TEST(CCAlert, Lines) {
    CCAlertFigures f;
    f.local_ip = "10.0.0.5";
    f.public_ip = "203.0.113.9";
    f.start = LocalUnix(2024, 5, 9, 16, 7, 2);
    f.ip_count = 12;
    // Percentages, loads and milliseconds are rounded to two decimals: 61.256 gives 61.26, 0.126
    // gives 0.13 and 0.004 gives 0.00.
    f.mem_percent = 61.256;
    f.cpu_percent = 7;
    f.load1 = 1.5;
    f.load5 = 0.25;
    f.load15 = 0.126;
    // QPS is cut to a whole number, not rounded: 19.9 is printed as 19.
    f.qps = 19.9;
    f.origin_ms = 0.004;
    EXPECT_EQ(CCAlertLines(f), (std::vector<std::string>{
                                   "> IP地址: 10.0.0.5 (内) 203.0.113.9 (外)", "> 攻击开始时间: 2024-05-09 16:07:02",
                                   "> 攻击IP数量: 12", "> 服务器内存使用率: 61.26%", "> 服务器CPU使用率: 7.00%",
                                   "> 服务器负载: 1.50/0.25/0.13", "> 服务器当前QPS: 19/s", "> 服务器当前回源时间: 0.00ms"}));
}

}  // namespace
}  // namespace pl::providers
