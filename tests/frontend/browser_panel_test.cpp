// The panel as an administrator reads it, in chromium: every page in both languages
// (static/e2e/language.e2e.mjs), and what the panel tells him as he works
// (static/e2e/everyday.e2e.mjs): a save's word, a blocked request's detail, the rule editor's
// read-back, a fresh host history, the login shared by tabs and a phone-wide screen; and forms
// that speak their fields (static/e2e/forms.e2e.mjs).
#include <gtest/gtest.h>

#include <ctime>

#include "frontend/panel_fixture.h"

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

}  // namespace
}  // namespace pl::testing
