// The panel as an administrator reads it, in chromium: every page in both languages
// (static/e2e/language.e2e.mjs), and what the panel tells him as he works
// (static/e2e/everyday.e2e.mjs): a save's word, a blocked request's detail, the rule editor's
// read-back, a fresh host history, the login shared by tabs and a phone-wide screen; forms
// that speak their fields (static/e2e/forms.e2e.mjs); the console's refusals in each language
// and the panel's own names (static/e2e/refusals.e2e.mjs); and rows, releases, questions,
// settings, charts and a phone-wide screen as one works through them (static/e2e/rows.e2e.mjs).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "frontend/panel_fixture.h"
#include "providers/mysql.h"

namespace pl::testing {
namespace {

class BrowserPanel : public PanelConsole {
protected:
    // A blocked SQL injection from Shenzhen and a CC block from Los Angeles, a minute ago.
    void SeedAttacks(const std::string& intercept_ip, const std::string& blocked_ip) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        statseed::Intercept hit;
        hit.time = now - 60;
        hit.ip = intercept_ip;
        hit.ip_country = "中国";
        hit.ip_province = "广东";
        hit.ip_city = "深圳";
        hit.server_name = "site_a";
        hit.host = "shop.example.com";
        hit.uri = "/search";
        hit.request_uri = "/search?q=1' or '1'='1";
        hit.filter_rule = "SQL注入拦截";
        hit.incoming_value = "q=1' or '1'='1";
        hit.get_http_log = "GET /search?q=1' or '1'='1 HTTP/1.1\r\nHost: shop.example.com\r\n";
        hit.user_agent = "sqlmap/1.8";
        ASSERT_TRUE(statseed::Insert(*conn_, hit).ok());
        statseed::Block block;
        block.time = now - 60;
        block.ip = blocked_ip;
        block.ip_country = "美国";
        block.ip_province = "加利福尼亚";
        block.ip_city = "洛杉矶";
        block.server_name = "site_a";
        block.host = "shop.example.com";
        block.blocking_time = 3600;
        ASSERT_TRUE(statseed::Insert(*conn_, block).ok());
        statseed::RequestMinute m;
        m.server_name = "site_a";
        m.date = LocalDateToday();
        m.request = 120;
        ASSERT_TRUE(statseed::Insert(*conn_, m).ok());
        // One line of the engine's rule-hit log: a URI deny-list entry hit from Los Angeles.
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json"),
                  "拦截|/admin|" + std::to_string(now - 30) + "|shop.example.com|/admin|admin-path|4|URI黑名单|" +
                      blocked_ip + "|美国|加利福尼亚|洛杉矶\n");
    }
};

TEST_F(BrowserPanel, EveryPageInBothLanguages) {
    ASSERT_NO_FATAL_FAILURE(SeedAttacks("203.0.113.50", "198.51.100.77"));
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("language.e2e.mjs", {{"SITE_DOMAIN", "shop.example.com"}, {"EXPECT_REGION_EN", "China · Guangdong"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();
}

TEST_F(BrowserPanel, WhatThePanelSaysAsTheAdministratorWorks) {
    ASSERT_NO_FATAL_FAILURE(SeedAttacks("203.0.113.50", "198.51.100.77"));
    standins_->engine().SetReply("/get_plwaf_drop_ip", {200, R"(["198.51.100.77"])"});
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("everyday.e2e.mjs", {{"INTERCEPT_IP", "203.0.113.50"}, {"BLOCKED_IP", "198.51.100.77"}}, output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The saved session time and the released block are where the console keeps them.
    auto sys = JsonDecode(ReadText(common::AbsPath("./config/sysconfig.json")));
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ((*sys)["session_timeout"], 90);
    auto block = conn_->Query("SELECT block_status FROM blocking_ip WHERE ip = '198.51.100.77'", {});
    ASSERT_TRUE(block.ok() && block->size() == 1);
    EXPECT_EQ((*block)[0]["block_status"], 0);
    EXPECT_EQ(standins_->engine().Actions("http", "/remove_plwaf_drop_ip").size(), 1u);
}

TEST_F(BrowserPanel, FormsSpeakTheirFields) {
    ASSERT_NO_FATAL_FAILURE(SeedAttacks("203.0.113.50", "198.51.100.77"));
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("forms.e2e.mjs", {{"CLOSED_PORT", std::to_string(FreeLoopbackPort())}, {"INTERCEPT_IP", "203.0.113.50"}}, output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The counting mode is stored as the engine reads it, a number; the robot is kept, mail is not.
    auto engine = JsonDecode(ReadText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json")));
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ((*engine)["cc"]["cc_type_status"], 3);
    auto channels = JsonDecode(ReadText(common::AbsPath("./config/notification.json")));
    ASSERT_TRUE(channels.ok()) << ReadText(common::AbsPath("./config/notification.json"));
    EXPECT_NE(JsonDump(*channels).find("/robot/send"), std::string::npos) << JsonDump(*channels);
    EXPECT_EQ(JsonDump(*channels).find("ops@example.com"), std::string::npos) << JsonDump(*channels);
}

TEST_F(BrowserPanel, RefusalsInEachLanguageAndThePanelsOwnNames) {
    ASSERT_NO_FATAL_FAILURE(SeedAttacks("203.0.113.50", "198.51.100.77"));
    // Today's blocks of the site the script makes, for the block page's figures.
    statseed::DailyIp blocks;
    blocks.date = LocalDateToday();
    blocks.server_name = "shop_example_com_0";
    blocks.ip = "203.0.113.60";
    blocks.country = "中国";
    blocks.request = 41;
    ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, blocks).ok());
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    const std::string sys_before = ReadText(common::AbsPath("./config/sysconfig.json"));
    std::string output;
    auto status = RunScript("refusals.e2e.mjs", {{"SITE_ID", "shop_example_com_0"}, {"SITE_NAME", "shop.example.com"}}, output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // Nothing refused was kept: no deny entry, no group; the allow-list is as it was.
    const std::string rules = "/www/palisor/nginx/conf.d/waf/rule/";
    auto deny = JsonDecode(ReadText(common::HostPath(rules + "ip_black.json")));
    EXPECT_TRUE(!deny.ok() || deny->empty()) << ReadText(common::HostPath(rules + "ip_black.json"));
    EXPECT_EQ(ReadText(common::HostPath(rules + "ip_group.json")).find("office"), std::string::npos);
    auto sys = JsonDecode(ReadText(common::AbsPath("./config/sysconfig.json")));
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ((*sys)["accept_ip"], JsonDecode(sys_before).value()["accept_ip"]);
    // The rule saved once its condition read right, with the network as written.
    const std::string customize = ReadText(common::HostPath(rules + "customize.json"));
    EXPECT_NE(customize.find("ip_range"), std::string::npos) << customize;
    EXPECT_NE(customize.find("10.0.0.0/8"), std::string::npos) << customize;
}

TEST_F(BrowserPanel, RowsReleasesQuestionsSettingsChartsAndANarrowScreen) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Three blocks of one address the engine still lists, one of an address it no longer does.
    for (const auto& [ip, ago] : {std::pair<const char*, int64_t>{"198.51.100.77", 900}, {"198.51.100.77", 600},
                                  {"198.51.100.77", 300}, {"198.51.100.78", 200}}) {
        statseed::Block block;
        block.time = now - ago;
        block.ip = ip;
        block.server_name = "www_example_com_0";
        block.host = "www.example.com";
        block.blocking_time = 3600;
        ASSERT_TRUE(statseed::Insert(*conn_, block).ok());
    }
    standins_->engine().SetReply("/get_plwaf_drop_ip", {200, R"(["198.51.100.77"])"});
    // A fortnight of the site's traffic at noon, for its statistics and the period before; and
    // the last half hour's minutes, from before the console ran.
    auto date = [](int64_t t) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return std::string(buf);
    };
    for (int day = 0; day < 14; ++day) {
        statseed::RequestMinute m;
        m.server_name = "www_example_com_0";
        m.date = date(now - day * 86400);
        m.hour = 12;
        m.request = 1000 + day * 37;
        m.ip_count = 40 + day;
        m.pv_count = 700 + day;
        m.uv_count = 60 + day;
        ASSERT_TRUE(statseed::Insert(*conn_, m).ok());
    }
    for (int64_t ago = 40 * 60; ago >= 10 * 60; ago -= 60) {
        const std::time_t tt = static_cast<std::time_t>(now - ago);
        std::tm tm{};
        localtime_r(&tt, &tm);
        statseed::RequestMinute m;
        m.server_name = "www_example_com_0";
        m.date = date(now - ago);
        m.hour = tm.tm_hour;
        m.minute = tm.tm_min;
        m.request = 50;
        ASSERT_TRUE(statseed::Insert(*conn_, m).ok());
    }
    // The charts' minute calendar as a console that ran before leaves it: the last hour's minutes.
    ASSERT_FALSE(providers::mysqlProvider::CreateChartHelpTable(*conn_));
    ASSERT_FALSE(providers::chart_help::Fill(*conn_, now - 3600, now + 3600));
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("rows.e2e.mjs",
                            {{"BLOCKED_IP", "198.51.100.77"}, {"GONE_IP", "198.51.100.78"}, {"SITE_DOMAIN", "www.example.com"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The engine was asked to release the address it listed, once; the console marks the row
    // the release was made from (the panel shows the others released).
    EXPECT_EQ(standins_->engine().Actions("http", "/remove_plwaf_drop_ip").size(), 1u);
    auto rows = conn_->Query("SELECT ip, block_status FROM blocking_ip ORDER BY time", {});
    ASSERT_TRUE(rows.ok() && rows->size() == 4);
    EXPECT_EQ((*rows)[0]["block_status"].get<int64_t>() + (*rows)[1]["block_status"].get<int64_t>() +
                  (*rows)[2]["block_status"].get<int64_t>(),
              2);
    // The title the one Save stored.
    auto sys = JsonDecode(ReadText(common::AbsPath("./config/sysconfig.json")));
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ((*sys)["title"], "Acme WAF");
}

}  // namespace
}  // namespace pl::testing
