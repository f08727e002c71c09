// The exclusive site rules: the list file, the site map rebuilt on adds, and the positions the
// actions address.
#include "modules/exclusive_rules.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

#include "core/common/fsutil.h"
#include "modules/rule_module_fixture.h"

namespace pl::modules {
namespace {

Json J(std::string_view text) { return JsonDecode(text).value(); }

class ExclusiveTest : public pl::testing::RuleModuleTest {
protected:
    void SetUp() override {
        RuleModuleTest::SetUp();
        RegisterExclusive();
    }
    std::string Do(const std::string& action, const std::string& body) { return Res("Exclusive", action, J(body)); }
    std::string Tmp(const std::string& name) { return common::AbsPath("./tmp/" + name); }
    Json List() { return JsonDecode(pl::testing::ReadText(Tmp("excl_show.json"))).value(); }
    std::vector<std::string> Sites() {
        std::vector<std::string> out;
        for (const auto& r : List()) out.push_back(r["site_name"].get<std::string>());
        return out;
    }
    // Four rules a, b, c, d, newest first.
    void FourRules() {
        for (const char* site : {"d", "c", "b", "a"}) {
            ASSERT_EQ(Do("AddRules", std::string(R"({"site_name":")") + site + R"(","rule_name":"js"})"), "添加成功");
            Tick();
        }
    }
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }

    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1700000000)};
};

TEST_F(ExclusiveTest, AddsMakeTheFolderTheListAndTheSiteMap) {
    ASSERT_FALSE(common::PathExists(common::AbsPath("./tmp")));
    EXPECT_EQ(Do("AddRules", R"({"site_name":"a.com","rule_name":"huadong","ps":"x<y"})"), "添加成功");
    EXPECT_EQ(pl::testing::ReadText(Tmp("excl_show.json")),
              R"([{"site_name":"a.com","rule_name":"huadong","count":0,"timestamp":1700000000,"status":1,"ps":"x\u003cy","site_id":0}])");
    EXPECT_EQ(JsonDecode(pl::testing::ReadText(Tmp("exclusive.json"))).value(), J(R"({"a.com":
        {"site_name":"a.com","rule_name":"huadong","count":0,"timestamp":1700000000,"status":1,"ps":"x<y","site_id":0}})"));

    // A note of another kind than text is refused, not stored empty.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"a.com","rule_name":"renji","ps":7})"),
              "获取请求参数失败：'ps' expected type 'string', got unconvertible type 'number'");
    ASSERT_EQ(List().size(), 1u);

    // A second rule of the same site goes first; the map keeps the older one (last in the list).
    Tick();
    EXPECT_EQ(Do("AddRules", R"({"site_name":"a.com","rule_name":"renji"})"), "添加成功");
    Json list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["rule_name"], "renji");
    EXPECT_EQ(list[0]["ps"], "");
    EXPECT_EQ(JsonDecode(pl::testing::ReadText(Tmp("exclusive.json"))).value()["a.com"]["rule_name"], "huadong");
    // The backup is the map before this rebuild.
    EXPECT_EQ(JsonDecode(pl::testing::ReadText(Tmp("excl_backup.json"))).value()["a.com"]["rule_name"], "huadong");
    // No engine notice and no log row.
    EXPECT_TRUE(EngineCalls().empty());
    EXPECT_TRUE(OptLogs().empty());
}

TEST_F(ExclusiveTest, DeletionTakesPositionsFromTheTop) {
    FourRules();
    ASSERT_EQ(Sites(), (std::vector<std::string>{"a", "b", "c", "d"}));
    struct Case {
        const char* body;
        std::string reply;
        std::vector<std::string> left;
    } cases[] = {
        {R"({"index":[7]})", "删除成功", {"a", "b", "c", "d"}},
        // A position that is no number names no rule: nothing is deleted.
        {R"({"index":[0, "2", "x", -1]})", "index parameter error", {"a", "b", "c", "d"}},
        {R"({"index":[0, {"at":2}]})", "index parameter error", {"a", "b", "c", "d"}},
        {R"({"index":[0, "2", -1]})", "删除成功", {"b", "d"}},
        {R"({"index":[1, 1.9]})", "删除成功", {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Do("DelRules", c.body), c.reply);
        EXPECT_EQ(Sites(), c.left);
    }
    // The site map follows the list only on adds.
    EXPECT_EQ(JsonDecode(pl::testing::ReadText(Tmp("exclusive.json"))).value().size(), 4u);
}

TEST_F(ExclusiveTest, StatusCountAndEditAddressOneRule) {
    FourRules();
    Json list = List();
    list[2]["count"] = 5;
    pl::testing::WriteText(Tmp("excl_show.json"), JsonDump(list));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Do("RuleStatus", R"({"index":2,"status":1})"), "修改成功");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log: ");
    EXPECT_EQ(List()[2]["timestamp"], clock::Unix());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Do("RuleStatus", R"({"index":2.7,"status":0})"), "修改成功");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log: 禁用规则");
    EXPECT_EQ(List()[2]["status"], 0);
    EXPECT_EQ(Sites(), (std::vector<std::string>{"a", "b", "c", "d"}));  // not sorted again

    EXPECT_EQ(Do("ClearCount", R"({"index":2})"), "清空成功");
    EXPECT_EQ(List()[2]["count"], 0);

    Tick();
    EXPECT_EQ(Do("UpdateRules", R"({"index":3,"site_name":"z","rule_name":"renji"})"), "修改成功");
    // Sorted again: the edited rule first, then c, whose switch made it newer than a and b.
    EXPECT_EQ(Sites(), (std::vector<std::string>{"z", "c", "a", "b"}));
    EXPECT_EQ(List()[0]["rule_name"], "renji");

    const std::string before = pl::testing::ReadText(Tmp("excl_show.json"));
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
    } refused[] = {
        {"RuleStatus", R"({"index":"1","status":0})", "index parameter error"},
        {"RuleStatus", R"({"index":4,"status":0})", "规则不存在"},
        {"ClearCount", R"({})", "index parameter error"},
        {"ClearCount", R"({"index":-1})", "规则不存在"},
        {"UpdateRules", R"({"site_name":"a","rule_name":"js"})", "index parameter error"},
        {"UpdateRules", R"({"index":0,"site_name":"a"})", "auth_type parameter error"},
        {"UpdateRules", R"({"index":9,"site_name":"a","rule_name":"js"})", "规则不存在"},
        {"AddRules", R"({"site_name":1,"rule_name":"js"})", "auth_type parameter error"},
        {"DelRules", R"({"index":1})", "index parameter error"},
        {"GetList", R"({"p":"1"})", "p parameter error"},
        {"GetList", R"({"p_size":true})", "p_size parameter error"},
        // A status that is no number is refused, not written back as it was with "修改成功".
        {"RuleStatus", R"({"index":1,"status":"0"})", "获取请求参数失败：'status' expected type 'float', got unconvertible type 'string'"},
        {"UpdateRules", R"({"index":0,"site_name":"a","rule_name":"js","ps":["x"]})",
         "获取请求参数失败：'ps' expected type 'string', got unconvertible type 'array'"},
        // The rule's kind is one of the three verification pages, as the engine reads it.
        {"AddRules", R"({"site_name":"a","rule_name":"captcha"})", "auth_type parameter error"},
        {"AddRules", R"({"site_name":"a","rule_name":""})", "auth_type parameter error"},
        {"UpdateRules", R"({"index":0,"site_name":"a","rule_name":"JS"})", "auth_type parameter error"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Do(c.action, c.body), c.reply);
        EXPECT_EQ(pl::testing::ReadText(Tmp("excl_show.json")), before);
    }
}

TEST_F(ExclusiveTest, ListingFiltersAndPages) {
    EXPECT_EQ(Call("Exclusive", "GetList", J(R"({"p":1,"p_size":10})"))["res"], J(R"({"list":[],"total":0})"));
    ASSERT_EQ(Do("AddRules", R"({"site_name":"one","rule_name":"js","ps":"xabcx"})"), "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", R"({"site_name":"ABC","rule_name":"js"})"), "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", R"({"site_name":"three","rule_name":"renji","ps":"abc"})"), "添加成功");

    Json found = Call("Exclusive", "GetList", J(R"({"keyword":"abc","p":1,"p_size":10})"))["res"];
    EXPECT_EQ(found["total"], 2);
    EXPECT_EQ(found["list"][0]["site_name"], "three");
    EXPECT_EQ(found["list"][1]["site_name"], "one");
    // Members stand in key order.
    EXPECT_EQ(JsonDump(found["list"][1]),
              R"({"count":0,"ps":"xabcx","rule_name":"js","site_id":0,"site_name":"one","status":1,"timestamp":1700000000})");
    // Without paging the total comes with no rules.
    EXPECT_EQ(Call("Exclusive", "GetList", J("{}"))["res"], J(R"({"list":[],"total":3})"));
    EXPECT_EQ(Call("Exclusive", "GetList", J(R"({"p":2,"p_size":2})"))["res"]["list"].size(), 1u);
}

}  // namespace
}  // namespace pl::modules
