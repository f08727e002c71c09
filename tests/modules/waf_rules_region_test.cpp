// Regional restrictions through the settings editor: the rule files, the listing, the overseas
// marker rows, the catalogue and the master's counts and resets.
#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "modules/waf_rules_fixture.h"
#include "providers/region_catalogue.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/shell.h"

namespace pl::modules {
namespace {

using pl::testing::JW;
using pl::testing::ReadText;
using pl::testing::WriteText;

class RegionTest : public pl::testing::WafrulesTest {
protected:
    void SetUp() override {
        WafrulesTest::SetUp();
        // The site row below needs this database, so a fatal failure here ends the setup instead
        // of running into the insert.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
        AddSiteRow("s1", "a.com", JW("{}"), 1);
        // Both rule files must exist before a rule is added: adding does not create a missing file
        // but reports that it does not exist.
        WriteRule("province.json", "[]");
        WriteRule("city.json", "[]");
    }
    // The sites and regions are put into the body as raw JSON, so a test can also pass a plain
    // string where an array belongs. The type and add_type get their quotes here.
    std::string Add(const std::string& sites, const std::string& type, const std::string& regions,
                    const std::string& add_type) {
        return Do("AddRegionalRestrictionsRules", R"({"site_ids":)" + sites + R"(,"type":")" + type + R"(","region":)" +
                                                      regions + R"(,"add_type":")" + add_type + R"(","uri":""})");
    }
    Json List(const std::string& search, int p = 1, int size = 20) {
        Json body = Json::object();
        body["searchStr"] = search;
        body["p"] = p;
        body["p_size"] = size;
        return Call("Wafrules", "GetRegionalRestrictionsRules", body)["res"];
    }
    int64_t Markers(const std::string& site) {
        return pub::S("region_free").Where("site_id = ? AND label = ?", site, "overseas").Count().value();
    }
    // New rules go to the end of their file, so i counts them in the order they were added,
    // starting at 0.
    std::string IdOf(const std::string& file, size_t i) { return RuleJson(file)[i]["region_id"].get<std::string>(); }
    // Rules store their time in whole seconds. A second between two additions gives the
    // newest-first listing a definite order.
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }
};

// make run lays down the region rule files an installation has (and leaves them alone later):
// region rules work on them from the first start.
class RegionFiles : public pl::testing::WafrulesTest {};

TEST_F(RegionFiles, LocalRunLaysDownTheRegionRuleFiles) {
    // This fixture does not write the rule files itself, so their content below can come from the
    // script alone.
    ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    AddSiteRow("s1", "a.com", JW("{}"), 1);
    const std::string script = std::string(PALISOR_SOURCE_DIR) + "/scripts/engine-rule-files.sh";
    auto lay = [&] {
        auto run = pub::Exec(script, {home_.root()});
        EXPECT_FALSE(run.failure) << run.failure.Error() << run.err;
    };
    lay();
    EXPECT_EQ(ReadRule("province.json"), "[]");
    EXPECT_EQ(ReadRule("city.json"), "[]");
    EXPECT_EQ(Do("AddRegionalRestrictionsRules",
                 R"({"site_ids":["s1"],"type":"refuse","region":["海外"],"add_type":"site_city","uri":""})"),
              "操作成功");
    EXPECT_EQ(Call("Wafrules", "GetRegionalRestrictionsRules", JW(R"({"searchStr":"","p":1,"p_size":20})"))["res"]["total"], 1);
    // The second run finds a rule in city.json and must not put the empty list back over it.
    lay();
    EXPECT_EQ(RuleJson("city.json").size(), 1u);
}

TEST_F(RegionTest, AddListAndDeleteWithTheOverseasMarker) {
    // The add_type picks the file: "city" and "site_city" go to city.json, "province" to
    // province.json. The additions below leave three rules in the first and one in the second.
    EXPECT_EQ(Add(R"(["allsite"])", "refuse", R"(["中国"])", "city"), "操作成功");
    Tick();
    EXPECT_EQ(Add(R"(["s1"])", "accept", R"(["广东","福建"])", "province"), "操作成功");
    Tick();
    EXPECT_EQ(Add(R"(["s1"])", "refuse", R"(["海外"])", "site_city"), "操作成功");
    EXPECT_EQ(Markers("s1"), 1);
    Tick();
    EXPECT_EQ(Add(R"(["s1"])", "refuse", R"(["海外"])", "site_city"), "操作成功");  // the marker is replaced
    EXPECT_EQ(Markers("s1"), 1);
    EXPECT_EQ(Add(R"(["s1"])", "refuse", R"(["x"])", "elsewhere"), "操作成功");  // no file named: no rule
    EXPECT_EQ(OptLogs(), JW(R"([[9,"全部网站添加中国地区拦截规则成功"],[9,"a.com网站添加广东,福建地区只允许规则成功"],
                               [9,"a.com网站添加海外规则成功"],[9,"a.com网站添加海外规则成功"],[9,"a.com网站添加x地区拦截规则成功"]])"));
    // Five additions, two engine calls each; the one that named no file and stored no rule is
    // included.
    EXPECT_EQ(EngineCalls().size(), 10u);
    // Adding rules does not write the last good copies. The successful deletion further down does.
    EXPECT_FALSE(LastGoodCopies());

    Json city = RuleJson("city.json");
    ASSERT_EQ(city.size(), 3u);
    Json first = city[0];
    // The id differs from run to run, so its length is checked and it is taken out before the rule
    // is compared.
    EXPECT_EQ(first["region_id"].get<std::string>().size(), 20u);
    first.erase("region_id");
    // The lists of the request are stored as objects with "1" as each value: ["中国"] becomes
    // {"中国":"1"}. The time is the clock's start, as this rule came before the first Tick.
    EXPECT_EQ(first, JW(R"({"types":"refuse","site":{"allsite":"1"},"region":{"中国":"1"},"uri":"","status":true,
                            "time":1700000000,"count":0})"));
    EXPECT_EQ(RuleJson("province.json")[0]["region"], JW(R"({"广东":"1","福建":"1"})"));

    // Province rules first, each file newest first, with display names.
    Json all = List("");
    ASSERT_EQ(all["total"], 4);
    EXPECT_EQ(all["list"][0]["site"], "a.com");
    EXPECT_EQ(all["list"][0]["types"], "accept");
    // The rule added last to city.json leads that file's part of the list, and the one for every
    // site, the oldest, closes it.
    EXPECT_EQ(all["list"][1]["region_id"], city[2]["region_id"]);
    EXPECT_EQ(all["list"][3]["site"], "全部网站");
    // A search keeps rules for every site, a matching region_id, site name or region label.
    EXPECT_EQ(List(IdOf("province.json", 0))["total"], 2);
    // The search looks at the label shown to the user, not the stored "海外". Both overseas rules
    // match, and the rule for every site makes three.
    EXPECT_EQ(List("大陆以外")["total"], 3);
    EXPECT_EQ(List("nothing")["total"], 1);
    EXPECT_EQ(List("", 9, 2)["list"].size(), 4u);  // past the last page: everything

    // Deleting an overseas rule of the site takes its marker away.
    const std::string overseas = IdOf("city.json", 1);
    // One unknown id refuses the whole request, so the valid id beside it is not deleted either. A
    // bare string in place of the list is refused as well.
    EXPECT_EQ(Do("DelRegionalRestrictionsRules", R"({"region_id":[")" + overseas + R"(","nobody"]})"), "未找到对应的网站");
    EXPECT_EQ(RuleJson("city.json").size(), 3u);
    EXPECT_EQ(Do("DelRegionalRestrictionsRules", R"({"region_id":")" + overseas + R"("})"), "参数错误");
    EXPECT_EQ(Do("DelRegionalRestrictionsRules", R"({"region_id":[")" + overseas + R"("]})"), "操作成功");
    EXPECT_EQ(RuleJson("city.json").size(), 2u);
    EXPECT_EQ(Markers("s1"), 0);
    EXPECT_EQ(OptLogs().back(), Json::array({9, "删除以下规则成功：规则ID【" + overseas + "】 网站【s1】拦截【海外】"}));
    EXPECT_TRUE(LastGoodCopies());

    // One request may name rules of both files. Each id is looked up in both, and a single log
    // line covers the deletion.
    const std::string province = IdOf("province.json", 0), everywhere = IdOf("city.json", 0);
    EXPECT_EQ(Do("DelRegionalRestrictionsRules", R"({"region_id":[")" + province + R"(",")" + everywhere + R"("]})"), "操作成功");
    EXPECT_EQ(RuleJson("province.json"), Json::array());
    // Mixed kinds have no label; region names of province.json come first.
    EXPECT_EQ(OptLogs().back(),
              Json::array({9, "删除以下规则成功：规则ID【" + province + "," + everywhere + "】 网站【s1,全部网站】【广东,福建,中国】"}));
}

TEST_F(RegionTest, SwitchAndResetReachEveryRuleOfTheId) {
    ASSERT_EQ(Add(R"(["allsite"])", "refuse", R"(["中国"])", "city"), "操作成功");
    ASSERT_EQ(Add(R"(["s1"])", "accept", R"(["广东"])", "province"), "操作成功");
    Json city = RuleJson("city.json");
    // The hit count is written by hand, so the reset below has something to clear.
    city[0]["count"] = 15;
    WriteRule("city.json", JsonDump(city));
    const std::string id = IdOf("city.json", 0);

    // The status may come as the text "0" and is stored as a boolean. The rule in the other file
    // has another id and stays on.
    EXPECT_EQ(Do("SetRegionalRestrictionsRules", R"({"region_id":")" + id + R"(","status":"0"})"), "操作成功");
    EXPECT_EQ(RuleJson("city.json")[0]["status"], false);
    EXPECT_EQ(RuleJson("province.json")[0]["status"], true);
    // The log line names the site by its stored key, "allsite", and not by the display name the
    // listing uses.
    EXPECT_EQ(OptLogs().back(), JW(R"([9,"allsite网站关闭地区限制规则成功"])"));
    EXPECT_EQ(Do("ResetRegionalCountryRules", R"({"region_id":")" + id + R"("})"), "操作成功");
    EXPECT_EQ(RuleJson("city.json")[0]["count"], 0);
    EXPECT_EQ(OptLogs().back(), JW(R"([9,"allsite网站重置命中次数成功"])"));
    EXPECT_TRUE(LastGoodCopies());

    // Taken before three requests that must fail; the file has to hold the same text after them.
    const std::string before = ReadRule("city.json");
    for (const char* action : {"SetRegionalRestrictionsRules", "ResetRegionalCountryRules"})
        EXPECT_EQ(Do(action, R"({"region_id":"nobody","status":true})"), "未找到对应的网站");
    EXPECT_EQ(Add(R"("s1")", "refuse", R"(["中国"])", "city"), "参数错误");
    EXPECT_EQ(ReadRule("city.json"), before);
    // With the file gone the addition fails and hands on the system's message, rather than
    // starting a new file.
    std::remove(RulePath("province.json").c_str());
    EXPECT_EQ(Add(R"(["s1"])", "refuse", R"(["中国"])", "province"), "file does not exist");
}

TEST_F(RegionTest, ListingLeavesRulesOfVanishedSitesInTheFile) {
    // The site "gone" has no row in site_info. Its rule is still counted in the listing, and
    // listing does not rewrite the file to drop it.
    WriteRule("city.json", R"([{"types":"refuse","site":{"gone":"1"},"region":{"美国":"1"},"uri":"","region_id":"g","status":true,"time":1,"count":2}])");
    const std::string before = ReadRule("city.json");
    EXPECT_EQ(List("")["total"], 1);
    EXPECT_EQ(ReadRule("city.json"), before);
}

TEST_F(RegionTest, TheCatalogueIsWrittenOnceAndHandedOver) {
    // Before the catalogue has been written the route reports the missing file and creates
    // nothing.
    EXPECT_EQ(Do("GetRegionalRestrictions", "{}"), "file does not exist");
    providers::InitRegionCatalogue();
    Json catalogue = Call("Wafrules", "GetRegionalRestrictions", JW("{}"))["res"];
    EXPECT_EQ(catalogue["common"][0], "中国");
    EXPECT_EQ(catalogue["province"].size(), 31u);
    // A catalogue with other content stands in for one changed on the installation. The second
    // start finds a file and leaves it alone, and the route returns it as it is.
    WriteText(common::AbsPath("./config/citys.json"), R"({"mine":["x"]})");
    providers::InitRegionCatalogue();
    EXPECT_EQ(Call("Wafrules", "GetRegionalRestrictions", JW("{}"))["res"], JW(R"({"mine":["x"]})"));
}

// Runs the setup of RegionTest with the node in the master's role, where hit counts are gathered
// from the nodes and changes are passed on to them.
class RegionMasterTest : public RegionTest {
protected:
    int Role() const override { return 1; }
};

TEST_F(RegionMasterTest, CountsComeFromTheNodesAndResetsArePushed) {
    auto bus = cluster_core::UseRecordingClusterUpper();
    ASSERT_EQ(Add(R"(["allsite"])", "refuse", R"(["中国"])", "city"), "操作成功");
    ASSERT_EQ(Add(R"(["s1"])", "accept", R"(["广东"])", "province"), "操作成功");
    const std::string city = IdOf("city.json", 0), province = IdOf("province.json", 0);
    // The 31 hits show up in the listing although the rule in city.json still says 0. The 99
    // belong to a counter of another kind and must not be added to the province rule.
    Hit(2, city, 31);
    Hit(1, province, 99);  // a verification counter under the same id
    Json list = List("")["list"];
    EXPECT_EQ(list[0]["count"], 0);
    EXPECT_EQ(list[1]["count"], 31);

    // No node online: the reset still succeeds and asks nobody.
    EXPECT_EQ(Do("ResetRegionalCountryRules", R"({"region_id":")" + city + R"("})"), "操作成功");
    EXPECT_TRUE(bus->Pushes("Wafrules/ResetRegionalCountryRules").empty());
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('node-1', 1, 0)").ok());
    // The node gets a row in the database and an entry in the cache that marks it as present, and
    // from then on the reset is pushed to it.
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "node-1", Json::object(), 120));
    const std::string flag(cluster_core::kSyncAllConfigFlag);
    // The additions above may have raised the flag, so it is cleared to show what the reset alone
    // does.
    cache::Remove(flag);
    EXPECT_EQ(Do("ResetRegionalCountryRules", R"({"region_id":")" + city + R"("})"), "操作成功");
    auto pushes = bus->Pushes("Wafrules/ResetRegionalCountryRules");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].sid, "node-1");
    EXPECT_EQ(pushes[0].data, Json::object({{"region_id", city}}));
    EXPECT_FALSE(cache::Has(flag));  // the reset travels as its own event
    // Switching a rule changes the configuration itself, so unlike the reset it raises the flag
    // for a full synchronisation. The status is accepted as a number here, as it was as text
    // before.
    EXPECT_EQ(Do("SetRegionalRestrictionsRules", R"({"region_id":")" + city + R"(","status":1})"), "操作成功");
    EXPECT_TRUE(cache::Has(flag));
}

}  // namespace
}  // namespace pl::modules
