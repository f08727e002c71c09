// What the protection editors keep for a site goes when the site is deleted.
#include "public/site_protection_cleanup.h"

#include <gtest/gtest.h>

#include "modules/rule_module_fixture.h"
#include "public/database.h"

namespace pl::pub {
namespace {

// Fills the rule files and the region_free table with entries for two sites and for all sites,
// deletes one site's protection rules, and checks what remains. Rules that belong to the site
// alone must go, shared ones lose just that site, and those for other sites or for all sites stay.
// The same call is then repeated with nothing left to do and with the files gone, and neither may
// fail.
Json J(std::string_view text) { return JsonDecode(text).value(); }

class SiteCleanupTest : public pl::testing::RuleModuleTest {};

TEST_F(SiteCleanupTest, RemovesTheSitesRegionalAndVerificationRules) {
    const char* region = R"([{"types":"refuse","site":{"s1":"1"},"region":{"海外":"1"},"region_id":"a"},
                             {"types":"refuse","site":{"allsite":"1"},"region":{"中国":"1"},"region_id":"b"},
                             {"types":"refuse","site":{"s2":"1"},"region":{"美国":"1"},"region_id":"c"}])";
    WriteRule("city.json", region);
    WriteRule("province.json", R"([{"types":"accept","site":{"s1":"1"},"region":{"广东":"1"},"region_id":"d"}])");
    // k1 names s1 alone and is removed, k2 is shared with s2 and stays without s1, and k3 applies
    // to all sites and stays whole.
    WriteRule("cc.json", R"([
        {"open":1,"sort":1,"timestamp":4,"auth_type":"js","rules":[{"sites":{"s1":1}}],"ps":"","count":3,"rule_log":"【网站: s1】","key":"k1"},
        {"open":1,"sort":2,"timestamp":3,"auth_type":"js","rules":[{"sites":{"s1":1,"s2":1}},{"url":"/a<b","type":"="}],"ps":"","count":0,"rule_log":"","key":"k2"},
        {"open":1,"sort":0,"timestamp":2,"auth_type":"js","rules":[{"sites":{"allsite":1}}],"ps":"","count":0,"rule_log":"","key":"k3"}])");
    // Two rows for s1 show that the delete takes more than the first match; the row for s2 must
    // survive it.
    for (const char* site : {"s1", "s1", "s2"}) {
        Json row = Json::object();
        row["site_id"] = site;
        row["label"] = "overseas";
        ASSERT_TRUE(S("region_free").Insert(row).ok());
    }

    EXPECT_FALSE(DelSiteProtectionRules("s1"));
    // The site's rule was the only one, so the file remains with an empty list.
    EXPECT_EQ(RuleJson("province.json"), Json::array());
    Json city = RuleJson("city.json");
    ASSERT_EQ(city.size(), 2u);
    EXPECT_EQ(city[0]["region_id"], "b");
    EXPECT_EQ(city[1]["region_id"], "c");
    EXPECT_EQ(S("region_free").Where("site_id", "s1").Count().value(), 0);
    EXPECT_EQ(S("region_free").Where("site_id", "s2").Count().value(), 1);
    Json rules = RuleJson("cc.json");
    ASSERT_EQ(rules.size(), 2u);
    // A shared rule only loses the site; it never turns into a rule for every site.
    EXPECT_EQ(rules[0]["key"], "k2");
    EXPECT_EQ(rules[0]["rules"][0], J(R"({"sites":{"s2":1}})"));
    EXPECT_EQ(rules[1]["key"], "k3");
    // Checked on the raw text: rewriting the file must not turn "<" into an escape sequence.
    EXPECT_NE(ReadRule("cc.json").find("/a<b"), std::string::npos);

    // Nothing of the site left, or no files at all: nothing to do, no error.
    const std::string before = ReadRule("cc.json");
    EXPECT_FALSE(DelSiteProtectionRules("s1"));
    // With nothing to remove, the text stays the same byte for byte.
    EXPECT_EQ(ReadRule("cc.json"), before);
    for (const char* f : {"cc.json", "city.json", "province.json"}) std::remove(RulePath(f).c_str());
    EXPECT_FALSE(DelSiteProtectionRules("s2"));
    // Cleaning up must not create a rule file that was absent.
    EXPECT_FALSE(common::PathExists(RulePath("cc.json")));
}

}  // namespace
}  // namespace pl::pub
