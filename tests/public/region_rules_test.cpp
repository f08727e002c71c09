// The regional restriction rule files: adding, listing (which never writes), switching, deleting.
#include "public/region_rules.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/files.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// A rule as the file holds it, for fixtures.
std::string Rule(const std::string& id, const std::string& sites, const std::string& regions,
                 const std::string& types = "refuse") {
    // The keys stand in sorted order and without blanks, as the code writes them, so tests can
    // compare whole files byte for byte. sites and regions are raw JSON objects. The count of 3
    // and the true status make a reset and a switch-off visible.
    return R"({"count":3,"region":)" + regions + R"(,"region_id":")" + id + R"(","site":)" + sites +
           R"(,"status":true,"time":100,"types":")" + types + R"(","uri":"/"})";
}

class RegionRules : public ::testing::Test {
protected:
    void Files(const std::string& province, const std::string& city) {
        WriteText(ProvinceRuleFile(), province);
        WriteText(CityRuleFile(), city);
    }
    // Turns a listing into "id@site" texts, which check order, filter and display name in one
    // comparison. It works on listed rules only, where site is already a text; in the file it is
    // an object.
    std::vector<std::string> Ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r["region_id"].get<std::string>() + "@" + r["site"].get<std::string>());
        return out;
    }
    pl::testing::TempHome home_;
};

TEST_F(RegionRules, AddAppendsOneRuleInTheEngineForm) {
    // Fixes the time that the new rule stores, so the expected file text below can hold
    // 1700000000.
    pl::testing::ManualClock clock(pl::testing::ManualClock::At(1700000000));
    // A missing rule file is reported as such and is not created.
    EXPECT_TRUE(IsNotExist(AddSpecifyRegionRules({"a"}, "refuse", {"中国"}, "r1", ProvinceRuleFile(), "/")));
    EXPECT_FALSE(common::PathExists(ProvinceRuleFile()));
    WriteText(ProvinceRuleFile(), "[]");
    ASSERT_FALSE(AddSpecifyRegionRules({"a_com", "b_com"}, "accept", {"北京", "<x>"}, "r1", ProvinceRuleFile(), "/a"));
    EXPECT_EQ(ReadText(ProvinceRuleFile()),
              R"([{"count":0,"region":{"\u003cx\u003e":"1","北京":"1"},"region_id":"r1",)"
              R"("site":{"a_com":"1","b_com":"1"},"status":true,"time":1700000000,"types":"accept","uri":"/a"}])");
    // Valid JSON, but not a list: adding fails and the file keeps its text.
    WriteText(CityRuleFile(), "{}");
    EXPECT_TRUE(AddSpecifyRegionRules({"a"}, "refuse", {"x"}, "r2", CityRuleFile(), "/"));
    EXPECT_EQ(ReadText(CityRuleFile()), "{}");
    EXPECT_TRUE(IsAllowOnlyType("allow"));
    EXPECT_TRUE(IsAllowOnlyType("accept"));
    EXPECT_FALSE(IsAllowOnlyType("refuse"));
}

TEST_F(RegionRules, ListingFiltersNamesAndNeverWrites) {
    // Gives the id a_com its display name a.com. The site "gone" has no such file, so its rule is
    // listed with an empty name.
    WriteText(home_.Root("/www/palisor/vhost/site_json/a_com.json"), R"({"site_name":"a.com"})");
    // The bare 7 is not a rule. Listing has to step over it, and the file has to keep it.
    const std::string province = "[" + Rule("p1", R"({"a_com":"1"})", R"({"中国":"1"})") + "," +
                                 Rule("p2", R"({"allsite":"1"})", R"({"北京":"1"})") + "," + "7," +
                                 Rule("p3", R"({"gone":"1"})", R"({"海外":"1"})") + "]";
    const std::string city = "[" + Rule("c1", R"({"a_com":"1"})", R"({"上海":"1"})") + "]";
    Files(province, city);

    const struct {
        const char* search;
        std::vector<std::string> want;
    } cases[] = {
        {"", {"p3@", "p2@全部网站", "p1@a.com", "c1@a.com"}},
        {"中国", {"p3@", "p2@全部网站", "p1@a.com"}},  // both special names' display forms hold it
        {"海外", {"p2@全部网站"}},                     // its display form does not
        {"p3", {"p3@", "p2@全部网站"}},
        {"a.com", {"p2@全部网站", "p1@a.com", "c1@a.com"}},
        {"上海", {"p2@全部网站", "c1@a.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        // The second call adds the city rules behind the province rules from the first, while the
        // rules of one file come out last first: p3, p2, p1, then c1. p2 applies to all sites and
        // is listed for every search text, even one that matches nothing in it.
        Json list = GetAllRegionRules(Json::array(), ProvinceRuleFile(), c.search);
        list = GetAllRegionRules(std::move(list), CityRuleFile(), c.search);
        EXPECT_EQ(Ids(list), c.want);
    }
    EXPECT_EQ(ReadText(ProvinceRuleFile()), province);  // a rule of a vanished site stays
    EXPECT_EQ(ReadText(CityRuleFile()), city);
}

TEST_F(RegionRules, StatusCountAndLookUps) {
    Files("[" + Rule("p1", R"({"a_com":"1"})", R"({"中国":"1"})") + "]",
          "[" + Rule("c1", R"({"b_com":"1"})", R"({"海外":"1"})", "allow") + "]");
    ASSERT_FALSE(SetSpecifyRegionStatus("c1", false, CityRuleFile()));
    ASSERT_FALSE(ResetSpecifyRegionCount("c1", CityRuleFile()));
    // Both edits show in one text: status went from true to false and count from 3 to 0, with all
    // other fields kept.
    EXPECT_EQ(ReadText(CityRuleFile()), R"([{"count":0,"region":{"海外":"1"},"region_id":"c1","site":{"b_com":"1"},)"
                                        R"("status":false,"time":100,"types":"allow","uri":"/"}])");
    const std::string before = ReadText(ProvinceRuleFile());
    // An unknown id is no error, and the file stays as it was.
    ASSERT_FALSE(SetSpecifyRegionStatus("none", false, ProvinceRuleFile()));
    EXPECT_EQ(ReadText(ProvinceRuleFile()), before);

    // The look-up gets no file name and has to find p1 in the province file and c1 in the city
    // file.
    auto p1 = GetSiteNameByRegionId("p1");
    ASSERT_TRUE(p1.ok());
    EXPECT_EQ(p1->site_id, "a_com");
    EXPECT_FALSE(p1->overseas);
    auto c1 = GetSiteNameByRegionId("c1");
    EXPECT_EQ(c1->site_id, "b_com");
    // c1 names the region 海外, which marks it as overseas; p1 names 中国 and is not.
    EXPECT_TRUE(c1->overseas);
    EXPECT_EQ(GetSiteNameByRegionId("zz").err().Error(), "未找到对应的网站");
    auto overseas = GetSpecifySiteRegionOverseasRules("b_com");
    // False because c1 was switched off above. A switched-off rule is still found, and its id is
    // still given.
    EXPECT_FALSE(overseas.status);
    EXPECT_EQ(overseas.region_id, "c1");
    // a_com has a rule, but not an overseas one, so the result is an empty id.
    EXPECT_EQ(GetSpecifySiteRegionOverseasRules("a_com").region_id, "");
}

TEST_F(RegionRules, DeletingByIdAndBySite) {
    const std::string a = Rule("1", R"({"A":"1"})", R"({"x":"1"})");
    const std::string a2 = Rule("2", R"({"A":"1"})", R"({"y":"1"})");
    const std::string b = Rule("3", R"({"B":"1"})", R"({"z":"1"})", "allow");
    const std::string ab = Rule("4", R"({"A":"1","B":"1"})", R"({"w":"1"})");
    const std::string all = Rule("5", R"({"allsite":"1"})", R"({"v":"1"})");
    Files("[" + a + "," + a2 + "," + b + "," + ab + "," + all + ",\"odd\"]", "[]");
    // Removes rules 1, 2 and also 4, although 4 names site B as well: the whole rule goes, not
    // just the site in it. The rule for all sites and the entry that is no rule stay.
    ASSERT_FALSE(DelSiteRegion("A", ProvinceRuleFile()));
    EXPECT_EQ(ReadText(ProvinceRuleFile()), "[" + b + "," + all + ",\"odd\"]");

    auto del = DelRegionalRestrictionsRules({"3", "5"}, ProvinceRuleFile());
    ASSERT_TRUE(del.ok());
    // The regions of the deleted rules, joined with a comma in file order: z from rule 3, v from
    // rule 5.
    EXPECT_EQ(del->regions, "z,v");
    EXPECT_EQ(ReadText(ProvinceRuleFile()), "[\"odd\"]");
    WriteText(CityRuleFile(), "[" + b + "]");
    EXPECT_EQ(DelRegionalRestrictionsRules({"3"}, CityRuleFile())->types, "allow");

    // Text that does not parse gives an error, and the file must not be overwritten with an empty
    // list.
    WriteText(CityRuleFile(), "{broken");
    EXPECT_TRUE(DelSiteRegion("A", CityRuleFile()));
    EXPECT_EQ(ReadText(CityRuleFile()), "{broken");
}

}  // namespace
}  // namespace pl::pub
