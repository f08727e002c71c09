// The protection pages driven in chromium (static/e2e/protection.e2e.mjs) against the real
// console; what the browser saved is checked here in the files the engine and the console read.
#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/panel_fixture.h"

namespace pl::testing {
namespace {

class BrowserProtection : public PanelConsole {};

Json ReadJson(const std::string& path) {
    auto j = JsonDecode(ReadText(path));
    return j.ok() ? *j : Json();
}

TEST_F(BrowserProtection, SiteSettingsExclusionImportAndVerification) {
    const std::string domain = "guard.example.com", imported = "browser-imported";
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    // The engine installs its region rule files empty.
    for (const char* f : {"province.json", "city.json"})
        WriteText(common::HostPath(std::string("/www/palisor/nginx/conf.d/waf/rule/") + f), "[]");
    std::string output;
    auto status = RunScript("protection.e2e.mjs",
                            {{"SITE_DOMAIN", domain}, {"SITE_ORIGIN", "10.0.0.3:8080"}, {"IMPORT_RULE", imported}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    auto sites = conn_->Query("SELECT site_id FROM site_info", {});
    ASSERT_TRUE(sites.ok());
    ASSERT_EQ(sites->size(), 1u);
    const Json& sid = (*sites)[0]["site_id"];
    const std::string site_id = sid.is_string() ? sid.get<std::string>() : JsonDump(sid);

    // The site's own settings in the engine's copy: smart CC on, uploads observed with 403.
    const Json settings = ReadJson(common::HostPath("/www/palisor/nginx/conf.d/waf/config/site.json"));
    ASSERT_TRUE(settings.contains(site_id)) << JsonDump(settings);
    const Json& mine = settings[site_id];
    EXPECT_EQ(mine["smart_cc"]["open"], Json(true)) << JsonDump(mine);
    EXPECT_EQ(mine["file_upload"]["mode"], Json(1)) << JsonDump(mine);
    EXPECT_EQ(mine["file_upload"]["status"], Json(403)) << JsonDump(mine);

    // The exclusion rule in the console's list and its map by site.
    const Json show = ReadJson(common::AbsPath("./tmp/excl_show.json"));
    ASSERT_TRUE(show.is_array() && show.size() == 1) << JsonDump(show);
    EXPECT_EQ(show[0]["site_name"], domain);
    EXPECT_EQ(show[0]["rule_name"], "huadong");
    EXPECT_EQ(show[0]["ps"], "browser exclusion");
    const Json by_site = ReadJson(common::AbsPath("./tmp/exclusive.json"));
    EXPECT_EQ(by_site[domain]["rule_name"], "huadong") << JsonDump(by_site);

    // The imported rule is in the engine's custom-rule file, for every site.
    const Json custom = ReadJson(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize.json"));
    std::string imported_id;
    for (const auto& [id, rule] : custom["rules"].items())
        if (rule["name"] == imported + "__FROM_IMPORT") imported_id = id;
    ASSERT_FALSE(imported_id.empty()) << JsonDump(custom);
    EXPECT_NE(std::find(custom["allsite"].begin(), custom["allsite"].end(), Json(imported_id)), custom["allsite"].end());

    // Only the mended verification rule reached the engine: the refused range left nothing.
    const Json verify = ReadJson(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/cc.json"));
    ASSERT_TRUE(verify.is_array() && verify.size() == 1) << JsonDump(verify);
    EXPECT_EQ(verify[0]["ps"], "browser verification");
    EXPECT_EQ(verify[0]["auth_type"], "js");
    EXPECT_NE(verify[0]["rule_log"].get<std::string>().find("10.0.0.9-10.0.0.20"), std::string::npos) << JsonDump(verify);
    EXPECT_NE(JsonDump(verify[0]["rules"]).find("allsite"), std::string::npos) << JsonDump(verify);

    // Countries and world areas reach the city file, provinces the province file: the engine matches
    // each file against its own kind of name only.
    const Json city = ReadJson(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/city.json"));
    const Json province = ReadJson(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/province.json"));
    ASSERT_TRUE(city.is_array() && city.size() == 1) << JsonDump(city);
    EXPECT_EQ(city[0]["region"], (Json{{"美国", "1"}, {"海外", "1"}})) << JsonDump(city);
    EXPECT_EQ(city[0]["site"], (Json{{site_id, "1"}})) << JsonDump(city);
    EXPECT_EQ(city[0]["types"], "refuse");
    ASSERT_TRUE(province.is_array() && province.size() == 1) << JsonDump(province);
    EXPECT_EQ(province[0]["region"], (Json{{"广东", "1"}})) << JsonDump(province);
    EXPECT_EQ(province[0]["site"], (Json{{"allsite", "1"}})) << JsonDump(province);
    EXPECT_EQ(province[0]["types"], "accept");
    EXPECT_EQ(province[0]["uri"], "");
}

}  // namespace
}  // namespace pl::testing
