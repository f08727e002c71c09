// Live figures of one site: the engine stand-in's get_site_status first, the statistics tables
// of a private MariaDB database when the engine gives nothing useful.
#include "public/site_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/cache/cache.h"
#include "core/common/json.h"
#include "public/db/db_test_support.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "tools/statseed/engine_stats.h"

namespace pl::pub {
namespace {

// Steps back in blocks of 86400 seconds and formats in local time, because the figures count a day
// by the local calendar; 0 gives today.
std::string LocalDate(int64_t days_back) {
    const std::time_t t = std::time(nullptr) - days_back * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class SiteAccessTest : public pl::testing::PrivateMySqlTest {
protected:
    // An ASSERT that fails in the base SetUp returns from that function alone, so it is checked
    // here before conn_ is used.
    void SetUp() override {
        PrivateMySqlTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(statseed::CreateTables(*conn_));
        pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/waf/config/config.json"),
                               R"({"route_token":"tok"})");
    }
    void Minute(const std::string& site, const std::string& date, int64_t minute, int64_t request, int64_t send,
                int64_t recv) {
        statseed::RequestMinute m;
        m.server_name = site;
        m.date = date;
        m.minute = minute;
        m.request = request;
        m.sec_send_bytes = send;
        m.sec_receive_bytes = recv;
        ASSERT_TRUE(statseed::Insert(*conn_, m).ok());
    }
    void Blocked(const std::string& site, const std::string& date, const std::string& ip, int64_t request) {
        statseed::DailyIp row;
        row.server_name = site;
        row.date = date;
        row.ip = ip;
        row.request = request;
        ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, row).ok());
    }

    // Declared before stand_, which is built from it and must be destroyed first.
    pl::testing::TempHome home_;
    standins::Standins stand_{home_};
};

TEST_F(SiteAccessTest, EngineFiguresWithTodaysBlockedRequests) {
    stand_.engine().SetReply("/get_site_status",
                             {200, R"({"status":true,"msg":{"today":{"req":12},"send_bytes":300,"recv_bytes":40}})"});
    // Requests and traffic come from the engine's reply, the blocked count from the database: 3 +
    // 2 = 5 over today's two addresses. Yesterday's 50 and the 7 of b_com must stay out.
    Blocked("a_com", LocalDate(0), "1.1.1.1", 3);
    Blocked("a_com", LocalDate(0), "1.1.1.2", 2);
    Blocked("a_com", LocalDate(1), "1.1.1.3", 50);  // yesterday
    Blocked("b_com", LocalDate(0), "1.1.1.1", 7);
    auto f = GetSingleSiteAccess("a_com");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (SiteFigures{{"request", 12}, {"intercept", 5}, {"send", 300}, {"recv", 40}}));
    const auto posted = stand_.engine().Actions("http", "/get_site_status");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].target, "/get_site_status?server_name=a_com");

    // Within ten seconds the blocked count is not read again.
    Blocked("a_com", LocalDate(0), "1.1.1.4", 100);
    EXPECT_EQ(GetSingleSiteAccess("a_com")->at("intercept"), 5);
    ASSERT_FALSE(cache::Remove("IP_INTERCEPT__a_com"));
    // Removing the cached entry forces a new read, which now finds the added row: 5 + 100 = 105.
    EXPECT_EQ(GetSingleSiteAccess("a_com")->at("intercept"), 105);
}

TEST_F(SiteAccessTest, DatabaseFiguresWhenTheEngineGivesNone) {
    Minute("d_com", LocalDate(0), 1, 10, 100, 10);
    Minute("d_com", LocalDate(0), 2, 20, 200, 20);
    Minute("d_com", LocalDate(1), 3, 1000, 900, 90);  // newest row, but yesterday's count
    // Every reply here is unusable in its own way and must lead to the same database figures.
    // Requests are summed over today, 10 + 20 = 30, while send and recv are taken from the newest
    // row, 900 and 90, even though that row is dated yesterday.
    const struct {
        standins::EngineReply reply;
        const char* why;
    } cases[] = {
        {{200, R"({"status":false,"msg":"no"})"}, "status false"},
        {{200, "not json"}, "no JSON"},
        {{500, ""}, "error status"},
        {{200, R"({"status":true,"msg":{"today":{"req":"many"}}})"}, "no number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        stand_.engine().SetReply("/get_site_status", c.reply);
        auto f = GetSingleSiteAccess("d_com");
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, (SiteFigures{{"request", 30}, {"intercept", 0}, {"send", 900}, {"recv", 90}}));
    }
    // A site without rows still gets figures, all zero; that differs from the empty result of a
    // failed database.
    stand_.engine().SetReply("/get_site_status", {200, R"({"status":false})"});
    auto none = GetSingleSiteAccess("c_com");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (SiteFigures{{"request", 0}, {"intercept", 0}, {"send", 0}, {"recv", 0}}));
}

TEST_F(SiteAccessTest, ASilentEngineGivesTheDatabaseFiguresAfterItsLimit) {
    Minute("s_com", LocalDate(0), 1, 7, 70, 7);
    // The handler returns no reply at all, so the call has to run into its time limit instead of
    // getting an error status.
    pl::testing::StubHttpServer silent([](const pl::testing::StubRequest&) { return std::optional<std::string>(); });
    ASSERT_EQ(setenv("PALISOR_ENGINE_URL", ("http://127.0.0.1:" + std::to_string(silent.port())).c_str(), 1), 0);
    auto f = GetSingleSiteAccess("s_com");
    // The address is put back before the result is asserted, since a failing ASSERT would leave
    // the test with the silent server still set.
    ASSERT_EQ(setenv("PALISOR_ENGINE_URL", stand_.engine().Url().c_str(), 1), 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (SiteFigures{{"request", 7}, {"intercept", 0}, {"send", 70}, {"recv", 7}}));
}

TEST_F(SiteAccessTest, NoFiguresWhenTheDatabaseFailsToo) {
    stand_.engine().SetReply("/get_site_status", {200, R"({"status":false})"});
    // Without this table the fallback query fails too, and the result is empty instead of a row of
    // zeros.
    ASSERT_TRUE(conn_->Exec("DROP TABLE request_total").ok());
    EXPECT_FALSE(GetSingleSiteAccess("a_com"));
    // For display an empty result becomes zeros, with the site's id kept.
    const SiteRealTimeInfo zero = ToRealTimeInfo("a_com", std::nullopt);
    EXPECT_EQ(JsonDump(ToJson(zero)),
              R"({"site_id":"a_com","access_num":0,"interception_num":0,"real_time_send":0,"real_time_recv":0})");
}

}  // namespace
}  // namespace pl::pub
