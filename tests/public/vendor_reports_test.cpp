// The vendor reports against the loopback vendor: version rule, the activity report's counts,
// block-log batches from the engine's table (request bodies only from the engine's logs folder),
// the malicious-IP rule file and the nginx error-log scan.
#include "public/vendor_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/authorization/server_id.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "public/public.h"
#include "public/resolver.h"
#include "public/scheduler.h"
#include "public/vendor.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "support/threads.h"
#include "support/vendor_standin.h"
#include "tools/statseed/engine_stats.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

using namespace std::chrono_literals;

Json J(std::string_view t) { return JsonDecode(t).value(); }

TEST(CompareVersion, NumbersPartByPartMissingPartsAreZero) {
    struct Case {
        const char *current, *latest;
        bool newer;
    } cases[] = {
        {"3.0.1", "3.0.2", true}, {"3.1", "3.0.9", false}, {"3.0", "3.0.0", false}, {"3.0", "3.0.1", true},
        {"1.2", "1.2.5", true},   {"1.2", "1.2.2", true},  {"1.2", "1.2", false},   {"1.10", "1.9", false},
        {"1.9", "1.10", true},    {"1.2.3", "1.2", false}, {"x", "1", true},        {"1.0", "-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.current, c.latest), c.newer) << c.current << " " << c.latest;
}

class Reports : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests can rely on the
    // databases being there.
    void SetUp() override {
        ASSERT_FALSE(authorization::Init());
        pl::testing::Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        InitPublic();
    }
    // The site source and the resolver are process-wide hooks. Clearing them keeps one test's
    // functions from answering in the next.
    void TearDown() override {
        SetDailySiteSource({});
        SetResolver({});
    }
    pl::testing::TempHome home;
    // Declared after home because its file path comes from there; members are built in this order
    // and destroyed in reverse.
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
};

TEST_F(Reports, LatestVersionKeepsWhatTheVendorLeavesOut) {
    vendor.ApiOk("/pl_waf/latest_version", J(R"({"version":"2.1.0","create_time":1700000000})"));
    auto v = LatestVersion(5);
    ASSERT_TRUE(v.ok()) << v.err().Error();
    EXPECT_EQ(v->version, "2.1.0");
    // The reply has no description, so the failure text set beforehand remains while the other two
    // fields are overwritten.
    EXPECT_EQ(v->description, "获取最新版本信息失败");
    EXPECT_EQ(v->create_time, 1700000000);
    EXPECT_EQ(vendor.Calls().at(0).payload["type"], "0");
    vendor.Reply("/pl_waf/latest_version", 502, "bad gateway");
    // The caller gets one fixed message; neither the status 502 nor the body shows through.
    EXPECT_EQ(LatestVersion(5).err().Error(), "获取最新版本号失败，无法与Palisor官网建立通信");
}

TEST_F(Reports, ActivityReportCountsNewSitesOnly) {
    const int64_t now = clock::Unix();
    // Two of the four rows should count. The third is an hour old and the fourth has no domain
    // names, so neither adds to the domains expected below.
    SetDailySiteSource([now]() -> Result<std::vector<DailySite>> {
        return std::vector<DailySite>{
            {now, 1, {"a.example.com", "www.a.example.com"}, {"HTTP://127.0.0.1"}},
            {now - 1, 3, {"b.example.com"}, {"198.51.100.7"}},
            {now - 3600, 1, {"old.example.com"}, {"127.0.0.1"}},
            {now, 2, {}, {"127.0.0.1"}},
        };
    });
    // Only b.example.com resolves. The failed lookup for the other names must not stop the report.
    SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "b.example.com") return std::vector<std::string>{"127.0.0.1"};
        return Err("no such host");
    });
    Json login = Json::object();
    login["uid"] = 1;
    login["log_type"] = 1;
    login["content"] = "login";
    login["create_time"] = 1690000000;
    // This login row supplies the last_login value expected below, there sent as text.
    ASSERT_TRUE(S("logs").Insert(login).ok());
    vendor.ApiOk("/pl_waf/daily_count_v2", true);
    EXPECT_TRUE(RunDailyReport());
    const Json p = vendor.CallsTo("/pl_waf/daily_count_v2").at(0).payload;
    EXPECT_EQ(p["count"], "3");
    EXPECT_EQ(p["websites"], "2");
    EXPECT_EQ(p["same_server"], "1");
    EXPECT_EQ(p["nshost"], "1");
    // The list travels as JSON text inside a JSON field, so it is decoded before comparing;
    // pl_data is handled the same way.
    EXPECT_EQ(J(p["domains"].get<std::string>()), J(R"(["a.example.com","www.a.example.com","b.example.com"])"));
    EXPECT_EQ(p["last_login"], "1690000000");
    EXPECT_EQ(p["ver"], "3");
    EXPECT_EQ(p["x_pl_token"], VendorToken(ReportToken::kActivity));
    EXPECT_EQ(J(p["pl_data"].get<std::string>())["uid"], 0);
    vendor.Reply("/pl_waf/daily_count_v2", 500, "x");
    EXPECT_FALSE(RunDailyReport());
}

// Every login asks for the activity report: a burst of them waits as one report, without a
// thread each, and an offline vendor gets one retry, not one per login.
TEST_F(Reports, ActivityReportWaitsAsOneForManyLogins) {
    // With the clock under the test's control, delays of many minutes pass without real waiting.
    pl::testing::ManualClock clk{pl::testing::ManualClock::At(1700000000)};
    vendor.Reply("/pl_waf/daily_count_v2", 500, "offline");
    auto reports = [&] { return vendor.CallsTo("/pl_waf/daily_count_v2").size(); };
    // The clock has to move before the wake-up, so that the woken scheduler already sees the new
    // time and finds the report due.
    auto advance = [&](std::chrono::seconds d) {
        clk.Advance(d);
        testing::Wake();
    };
    SubmitDaily();
    // Counted after the first request, so that a thread started for it is already included and the
    // 300 further requests must add none.
    const int threads = pl::testing::ThreadCount();
    for (int i = 0; i < 300; ++i) SubmitDaily();
    EXPECT_LE(pl::testing::ThreadCount(), threads);
    advance(3s);
    // 301 requests so far have led to one report.
    ASSERT_TRUE(pl::testing::WaitUntil([&] { return reports() == 1; }));
    // The failed report's retry is the one waiting report: logins meanwhile bring it forward.
    for (int i = 0; i < 300; ++i) SubmitDaily();
    advance(3s);
    // The stand-in counts a report when it arrives; the retry is armed only after the reply, so
    // the clock moves on once it waits.
    auto retry_waits = [] { return pub::testing::KeyedTaskWaits("SubmitDaily"); };
    ASSERT_TRUE(pl::testing::WaitUntil([&] { return reports() == 2 && retry_waits(); }));
    advance(2703s);
    // The vendor still fails, so each report arms exactly one retry, and each move of the clock
    // releases one more.
    ASSERT_TRUE(pl::testing::WaitUntil([&] { return reports() == 3 && retry_waits(); }));
    advance(2703s);
    ASSERT_TRUE(pl::testing::WaitUntil([&] { return reports() == 4; }));
    // The wait above ends as soon as the fourth report arrives. This real pause gives a surplus
    // one time to show up before the final count: four reports for 601 requests.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports(), 4u);
}

TEST_F(Reports, MaliciousIpListForMembersOnly) {
    vendor.ApiOk("/pl_waf/get_malicious_ip",
                 J(R"([{"ip":"192.0.2.1","release_time":100},{"ip":"192.0.2.2","release_time":200},{"ip":"192.0.2.1","release_time":300}])"));
    const std::string rule = Paths().malicious_ip_rule;
    WriteText(rule, "{}");
    // Without the flag file the update must not even contact the vendor. The WriteText below
    // switches it on with an empty file: its existence counts, not its content.
    std::remove(Paths().malicious_ip_share_flag.c_str());
    UpdateMaliciousIp();
    EXPECT_TRUE(vendor.Calls().empty());
    WriteText(Paths().malicious_ip_share_flag, "");
    UpdateMaliciousIp();
    // The address listed twice becomes one key holding the later entry's 300, because the file is
    // an object keyed by address.
    EXPECT_EQ(ReadText(rule), R"({"192.0.2.1":{"release_time":300},"192.0.2.2":{"release_time":200}})");
    EXPECT_EQ(pl::testing::FileMode(rule), 0644u);
    EXPECT_EQ(vendor.Calls().at(0).payload["x_pl_token"], VendorToken(ReportToken::kMaliciousIp));
}

TEST_F(Reports, NginxErrorEntriesSinceTheMark) {
    const std::string log = home.Root("/www/palisor/nginx/logs/error.log");
    // Builds the time prefix of an nginx error-log line. Such lines carry local time without a
    // zone, so localtime_r is used and the test holds in any time zone.
    auto stamp = [](int64_t t) {
        char buf[32];
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    const int64_t mark = clock::Unix() - 600;
    WriteText(home.Home("data/.nginx_error_log_last_time"), std::to_string(mark));
    // The entries sit around the mark to test one rule each: too old, level too low, an entry with
    // a second line that belongs to it, the skipped alert level, and a last entry to send.
    WriteText(log, stamp(mark - 60) + " [error] 1#1: old\n" + stamp(mark + 10) + " [warn] 1#1: only a warning\n" +
                       stamp(mark + 20) + " [error] 1#1: first\ncontinued line\n" + stamp(mark + 30) +
                       " [alert] 1#1: alert is skipped\n" + stamp(mark + 40) + " [crit] 1#1: second\n");
    vendor.ApiOk("/pl_waf/submit_nginx_error", true);
    EXPECT_FALSE(SubmitNginxError());
    auto calls = vendor.CallsTo("/pl_waf/submit_nginx_error");
    ASSERT_EQ(calls.size(), 1u);
    // The entries go out as one text in log order, with the continued line kept and the newline at
    // the very end removed.
    EXPECT_EQ(calls[0].payload["error"], stamp(mark + 20) + " [error] 1#1: first\ncontinued line\n" + stamp(mark + 40) +
                                             " [crit] 1#1: second");
    // The mark moves to the time of the last entry sent, not to the current time, so entries
    // written between the two are still found by the next run.
    EXPECT_EQ(ReadText(home.Home("data/.nginx_error_log_last_time")), std::to_string(mark + 40));
    // Nothing newer: nothing sent, the mark stays.
    EXPECT_FALSE(SubmitNginxError());
    EXPECT_EQ(vendor.CallsTo("/pl_waf/submit_nginx_error").size(), 1u);
    EXPECT_EQ(ReadText(home.Home("data/.nginx_error_log_last_time")), std::to_string(mark + 40));
}

class BlockLogReport : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        // The base class goes first: it provides the connection that CreateTables needs below.
        PrivateMySqlTest::SetUp();
        ASSERT_FALSE(authorization::Init());
        InitPublic();
        ASSERT_FALSE(statseed::CreateTables(*conn_));
    }
    // Stores one block row and returns its id. A failed insert marks the test as failed and
    // returns 0.
    int64_t Add(const std::string& ip, const std::string& method, const std::string& risk, const std::string& path,
                const std::string& get_log = "") {
        statseed::Block b;
        // Each row is one second later than the one before, so row order and time order agree.
        b.time = 1700000000 + static_cast<int64_t>(ids_.size());
        b.ip = ip;
        b.host = "a.example.com";
        b.uri = "/login";
        b.method = method;
        b.risk_type = risk;
        b.user_agent = "ua";
        b.http_log_path = path;
        b.get_http_log = get_log;
        auto id = statseed::Insert(*conn_, b);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        ids_.push_back(id.ok() ? *id : 0);
        return ids_.back();
    }
    pl::testing::TempHome home;
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
    std::vector<int64_t> ids_;
};

TEST_F(BlockLogReport, GroupsSentWithBodiesFromTheLogsFolderOnly) {
    const std::string logs = home.Root("/www/palisor/nginx/conf.d/waf/logs");
    WriteText(logs + "/body1.log", "user=a&pass=b");
    WriteText(home.Root("/etc/secret"), "root:x");
    // By its name the link lies in the logs folder, but its target does not, so a check of the
    // path text alone would let the secret out.
    std::filesystem::create_symlink(home.Root("/etc/secret"), logs + "/link.log");
    // Rows hold the path without the temporary root, while the file was written under that root.
    Add("192.0.2.1", "POST", "sql", "/www/palisor/nginx/conf.d/waf/logs/body1.log");
    // Differs from the first row only in the case of the method and in its time, and still joins
    // its group. The group is reported under the id of this later row.
    const int64_t group_last = Add("192.0.2.1", "post", "sql", "/www/palisor/nginx/conf.d/waf/logs/body1.log");
    Add("192.0.2.2", "GET", "cc", "");
    // For this GET row the request text comes from the stored get_http_log value, and the path
    // "/x" plays no part.
    const int64_t get_id = Add("192.0.2.3", "GET", "xss", "/x", "GET /?q=<script>");
    const int64_t link_id = Add("192.0.2.4", "POST", "sql", "/www/palisor/nginx/conf.d/waf/logs/link.log");
    const int64_t outside_id = Add("192.0.2.5", "POST", "sql", "/etc/secret");
    // The path has a space in it, and no such file was written. The row must still be reported,
    // with the path in place of the body.
    const int64_t spaced_id = Add("192.0.2.6", "POST", "sql", "/www/palisor/nginx/conf.d/waf/logs/a b.log");
    vendor.ApiOk("/pl_waf/submit_waf_block_logs", true);
    SubmitBlockLogs();
    auto calls = vendor.CallsTo("/pl_waf/submit_waf_block_logs");
    ASSERT_EQ(calls.size(), 1u);
    const Json body = calls[0].body;
    EXPECT_EQ(body["x_pl_token"], VendorToken(ReportToken::kBlockLog));
    EXPECT_EQ(body["uid"], 0);
    ASSERT_TRUE(body["data"].is_array());
    std::map<int64_t, Json> by_id;
    // Indexed by id so that the checks do not depend on the order in which groups are sent.
    for (const auto& r : body["data"]) by_id[r["id"].get<int64_t>()] = r;
    ASSERT_EQ(by_id.size(), 5u);  // the cc block is not reported; the two sql rows form one group
    EXPECT_EQ(by_id[group_last]["block_count"], 2);
    EXPECT_EQ(by_id[group_last]["request_body"], "user=a&pass=b");
    EXPECT_EQ(by_id[group_last]["attack_ip"], "192.0.2.1");
    EXPECT_EQ(by_id[group_last]["attack_type"], "sql");
    EXPECT_EQ(by_id[get_id]["request_body"], "GET /?q=<script>");
    // When a body may not or cannot be read, the stored path is sent in its place, so the reader
    // still sees which file was meant and "root:x" stays on the server.
    EXPECT_EQ(by_id[link_id]["request_body"], "/www/palisor/nginx/conf.d/waf/logs/link.log");
    EXPECT_EQ(by_id[outside_id]["request_body"], "/etc/secret");
    EXPECT_EQ(by_id[spaced_id]["request_body"], "/www/palisor/nginx/conf.d/waf/logs/a b.log");
    // The saved position is the highest id of the batch. It is kept in a file, so the second run
    // below finds nothing after it.
    EXPECT_EQ(ReadText(home.Home("data/.block_log_max_id")), std::to_string(spaced_id));
    // The next run starts after the saved position: nothing new, nothing sent.
    SubmitBlockLogs();
    EXPECT_EQ(vendor.CallsTo("/pl_waf/submit_waf_block_logs").size(), 1u);
}

}  // namespace
}  // namespace pl::pub
