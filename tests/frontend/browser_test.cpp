// The front end in Debian's chromium, driven by Playwright scripts (static/e2e), against the
// real console program with MariaDB and the stand-ins. What the scripts did is checked again
// here where it lands: the engine's files and the panel settings.
#include <gtest/gtest.h>

#include "frontend/panel_fixture.h"
#include "public/ip_forms.h"
#include "support/files.h"

namespace pl::testing {
namespace {

class Browser : public PanelConsole {};

TEST_F(Browser, LoginDashboardSiteListsLanguageLogout) {
    // The day's traffic the dashboard must show: two minutes of one site, one blocked address.
    const std::string today = LocalDateToday();
    for (int64_t minute : {1, 2}) {
        statseed::RequestMinute m;
        m.server_name = "site_a";
        m.date = today;
        m.hour = 0;
        m.minute = minute;
        m.request = 600 + minute * 17;  // 617 + 634 = 1251
        m.proxy_count = 500;
        m.avg_proxy_time = 12;
        ASSERT_TRUE(statseed::Insert(*conn_, m).ok());
    }
    statseed::DailyIp blocked;
    blocked.date = today;
    blocked.server_name = "site_a";
    blocked.ip = "198.51.100.23";
    blocked.country = "中国";
    blocked.request = 87;
    ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, blocked).ok());
    statseed::Intercept hit;
    hit.time = static_cast<int64_t>(std::time(nullptr)) - 60;
    hit.ip = "198.51.100.23";
    hit.server_name = "site_a";
    hit.host = "shop.example.com";
    hit.request_uri = "/login.php?id=1%27or%271";
    ASSERT_TRUE(statseed::Insert(*conn_, hit).ok());

    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("panel.e2e.mjs",
                            {{"EXPECT_REQUESTS", "1251"}, {"EXPECT_BLOCKED", "87"}, {"EXPECT_BLOCKED_IP", "198.51.100.23"},
                             {"DENY_IP", "203.0.113.7"}, {"SITE_DOMAIN", "shop.example.com"},
                             {"SITE_ORIGIN", "10.0.0.2:8080"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The address the browser added is in the engine's deny list, in force.
    auto deny = JsonDecode(ReadText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/ip_black.json")));
    ASSERT_TRUE(deny.ok());
    const auto number = pub::Ipv4Number("203.0.113.7");
    ASSERT_TRUE(number);
    bool found = false;
    for (const auto& e : *deny)
        found = found || (e.is_array() && e.size() == 8 && e[0] == Json(static_cast<int64_t>(*number)) && e[4] == Json(1));
    EXPECT_TRUE(found) << JsonDump(*deny);
    // The site the browser made is stored.
    auto sites = conn_->Query("SELECT site_name FROM site_info", {});
    ASSERT_TRUE(sites.ok());
    ASSERT_EQ(sites->size(), 1u);
    EXPECT_EQ((*sites)[0]["site_name"], "shop.example.com");
    // The language the browser chose is the panel's setting.
    auto sys = JsonDecode(ReadText(common::AbsPath("./config/sysconfig.json")));
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ((*sys)["language"], "EN");
}

}  // namespace
}  // namespace pl::testing
