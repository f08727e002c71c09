// The rule editors in Debian's chromium (static/e2e/lists.e2e.mjs) against the real console;
// what the browser did is checked here in the engine's files.
#include <gtest/gtest.h>

#include <ctime>

#include "frontend/panel_fixture.h"
#include "public/ip_forms.h"
#include "support/files.h"

namespace pl::testing {
namespace {

class BrowserLists : public PanelConsole {
protected:
    static std::string Rule(const std::string& name) {
        return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/" + name);
    }
    static Json ReadRule(const std::string& name) {
        auto j = JsonDecode(ReadText(Rule(name)));
        EXPECT_TRUE(j.ok()) << name;
        return j.ok() ? *j : Json();
    }
    static int64_t V4(const char* ip) { return static_cast<int64_t>(*pub::Ipv4Number(ip)); }
};

TEST_F(BrowserLists, EditEntryGroupCacheAndReplacementRules) {
    constexpr const char* kIndex = "seedIndex00000000001";
    const int64_t seeded = V4("192.0.2.10");
    WriteText(Rule("ip_black.json"), "[[" + std::to_string(seeded) + "," + std::to_string(seeded) +
                                         R"(,"seeded",1700000000,1,5,"v4",")" + kIndex + "\"]]");
    WriteText(Rule("ip_group.json"), R"({"office":[{"ip":"192.0.2.0/28","Network":true,"type":"v4","time":1700000000}]})");
    WriteText(Rule("malicious_ip.json"), R"({"203.0.113.99":{"release_time":1900000000}})");
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES (?,?,'{}',?)", false,
                            {Json("site1"), Json("shop.example.com"), Json(static_cast<int64_t>(std::time(nullptr)))})
                    .ok());

    std::string output;
    auto status = RunScript("lists.e2e.mjs",
                            {{"SEEDED_IP", "192.0.2.10"}, {"MALICIOUS_IP", "203.0.113.99"}, {"SITE_ID", "site1"}}, output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The edited entry keeps its index, time and hit count; the refused edit left no trace, and the
    // imported lines went again with the deletion of the ticked rows.
    Json deny = ReadRule("ip_black.json");
    ASSERT_EQ(deny.size(), 1u) << JsonDump(deny);
    EXPECT_EQ(deny[0][0], Json(V4("192.0.2.20")));
    EXPECT_EQ(deny[0][1], Json(V4("192.0.2.30")));
    EXPECT_EQ(deny[0][2], "edited by browser");
    EXPECT_EQ(deny[0][3], Json(1700000000));
    EXPECT_EQ(deny[0][5], Json(5));
    EXPECT_EQ(deny[0][7], kIndex);

    // The group lives under its new name only, with both members.
    Json groups = ReadRule("ip_group.json");
    EXPECT_FALSE(groups.contains("office")) << JsonDump(groups);
    ASSERT_TRUE(groups.contains("office-hq")) << JsonDump(groups);
    ASSERT_EQ(groups["office-hq"].size(), 2u);
    EXPECT_EQ(groups["office-hq"][0]["ip"], "192.0.2.0/28");
    EXPECT_EQ(groups["office-hq"][1]["ip"], "198.51.100.0/24");

    // The site's acceleration is on, with the rule in both the console's list and the engine's map.
    Json shown = ReadRule("speed_show.json");
    ASSERT_EQ(shown.size(), 1u) << JsonDump(shown);
    EXPECT_EQ(shown[0]["site_id"], "site1");
    EXPECT_EQ(shown[0]["open"], true);
    bool has_rule = false;
    for (const auto& r : shown[0]["force"])
        has_rule = has_rule || (r["obj"] == "uri" && r["type"] == "prefix" && r["value"] == "/static/");
    EXPECT_TRUE(has_rule) << JsonDump(shown);
    Json speed = ReadRule("speed.json");
    ASSERT_TRUE(speed.contains("site1")) << JsonDump(speed);
    ASSERT_TRUE(speed["site1"]["force"].contains("uri")) << JsonDump(speed);
    EXPECT_EQ(speed["site1"]["force"]["uri"][0]["value"], "/static/");

    // One replacement rule, changed in place, and the site switched on.
    Json replace = ReadRule("replacement.json");
    ASSERT_TRUE(replace.contains("site1")) << JsonDump(replace);
    EXPECT_EQ(replace["site1"]["open"], true);
    const Json& rules = replace["site1"]["rules"]["site_rules"];
    ASSERT_EQ(rules.size(), 1u) << JsonDump(replace);
    EXPECT_EQ(rules[0]["keyward"], "Old Corp");
    EXPECT_EQ(rules[0]["re_value"], "New Corp Ltd");
}

}  // namespace
}  // namespace pl::testing
