// The verification rules: the conversion of condition items into engine entries, and the
// actions with the bytes they leave in cc.json, their log rows, engine notices and replies.
#include "modules/man_machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/manual_clock.h"

#include "core/cache/cache.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/cluster_core/tools.h"
#include "modules/rule_module_fixture.h"

namespace pl::modules {
namespace {

// Lives in the unnamed namespace, as kNotice does, so the helpers of the same name in
// limit_test.cpp do not clash with these when both are linked into one program.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// Needs no fixture, because MergeRules and RuleWeight are called directly with items and return
// their results without any rule file.
TEST(ManmMergeRules, ConvertsItemsIntoEntriesAndADescription) {
    struct Case {
        const char* items;
        // Entries are grouped by kind and not kept in item order throughout: sites come first,
        // cities are gathered into one object, and ip entries stand before ipv6 ones. In the
        // second case the site is sent last and ends up first.
        const char* entries;
        // Without a sites item the text begins with 【全部网站】. With one, the site is named at the end
        // instead. The ipv6 items of the mixed case become entries but leave nothing in this text.
        const char* log;
        // Grows with the number of conditions: one address item gives 5, and the case with two ip
        // and two ipv6 items gives 4 * 5 = 20. An add stores this value as the rule's "sort".
        int64_t weight;
    } cases[] = {
        {R"([{"t":"url","match":"=","value":"/admin"}])", R"([{"url":"/admin","type":"="}])",
         "【全部网站】【url-完全匹配-[/admin]】", 2},
        {R"([{"t":"url","match":"prefix","value":"/api"},{"t":"sites","value":"s1"}])",
         R"([{"sites":{"s1":1}},{"url":"/api","type":"prefix"}])", "【url-前缀匹配-[/api]】【网站: s1】", 3},
        {R"([{"t":"city","value":"中国"},{"t":"city","value":"香港"}])", R"([{"city":{"中国":1,"香港":1}}])",
         "【全部网站】【地区-完全匹配-[中国]】【地区-完全匹配-[香港]】", 8},
        {R"([{"t":"ip","match":"ip_r","value":"10.0.0.1","sub_v":"10.0.0.1"}])",
         R"([{"ip":{"type":"ip_r","start":167772161,"end":167772161}}])", "【全部网站】【源ip- 不匹配ip-[10.0.0.1-10.0.0.1]】", 5},
        {R"([{"t":"ip","match":"ip_section_r","value":"192.168.1.1","sub_v":"192.168.1.9"}])",
         R"([{"ip":{"type":"ip_section_r","start":3232235777,"end":3232235785}}])",
         "【全部网站】【源ip-不匹配ip区间-[192.168.1.1-192.168.1.9]】", 5},
        // Addresses at and above 128.0.0.0 compare as unsigned numbers.
        {R"([{"t":"ip","match":"ip","value":"100.0.0.1","sub_v":"200.0.0.1"}])",
         R"([{"ip":{"type":"ip","start":1677721601,"end":3355443201}}])", "【全部网站】【源ip- 匹配ip-[100.0.0.1-200.0.0.1]】", 5},
        {R"([{"t":"ip","match":"ip_group_r","value":"office"}])", R"([{"ip":{"type":"ip_group_r","ip_group":"office"}}])",
         "【全部网站】【源ip- 不匹配ip组-[office]】", 5},
        // ip entries first, then ipv6, each once and in item order.
        {R"([{"t":"ip","match":"ip","value":"10.0.0.1","sub_v":"10.0.0.1"},{"t":"ipv6","value":"2001:db8::1"},)"
         R"({"t":"ip","match":"ip","value":"10.0.0.2","sub_v":"10.0.0.2"},{"t":"ipv6","value":"2001:db8::/32"}])",
         R"([{"ip":{"type":"ip","start":167772161,"end":167772161}},{"ip":{"type":"ip","start":167772162,"end":167772162}},)"
         R"({"ipv6":{"data":"2001:db8::1"}},{"ipv6":{"data":"2001:db8::/32"}}])",
         "【全部网站】【源ip- 匹配ip-[10.0.0.1-10.0.0.1]】【源ip- 匹配ip-[10.0.0.2-10.0.0.2]】", 20},
        // URLs: references decoded, then a backslash before ? and & that are not first or escaped.
        {R"([{"t":"url","match":"keyword","value":"/a?b=1&c=2"},{"t":"url","match":"suffix","value":"?x"},)"
         R"({"t":"url","match":"match","value":"/a\\?b"},{"t":"url","match":"param","value":"/q&amp;r","sub_v":"id"}])",
         R"([{"url":"/a\\?b=1\\&c=2","type":"keyword"},{"url":"?x","type":"suffix"},{"url":"/a\\?b","type":"match"},)"
         R"({"url":"/q\\&r","type":"param","param":"id"}])",
         "【全部网站】【url-关键词匹配-[/a\\?b=1\\&c=2]】【url-后缀匹配-[?x]】【url-正则匹配-[/a\\?b]】【url[/q\\&r]-参数匹配-[id]】", 9},
        {"[]", "[]", "【全部网站】", 0},
        // Items that are no objects and unknown kinds are skipped.
        {R"([7,{"t":"cookie","value":"x"}])", "[]", "【全部网站】", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        auto m = manm::MergeRules(J(c.items));
        EXPECT_FALSE(m.err) << m.err.Error();
        EXPECT_EQ(Json(m.entries), J(c.entries));
        EXPECT_EQ(m.rule_log, c.log);
        // The weight is worked out from the items as sent, not from the merged entries: two cities
        // end up in one entry and still give 8.
        EXPECT_EQ(manm::RuleWeight(J(c.items)), c.weight);
    }
}

TEST(ManmMergeRules, ReportsEveryProblemInItemOrder) {
    struct Case {
        const char* items;
        // Two kinds of text: the heading followed by the collected messages for bad values, or the
        // bare "rules parameter error" when a field is missing or of the wrong JSON type.
        const char* error;
    } cases[] = {
        {R"([{"t":"ip","match":"ip","value":"10.0.0.9","sub_v":"10.0.0.1"}])",
         "错误信息:\nIP范围错误:起始IP 10.0.0.9 > 结束IP 10.0.0.1 \n"},
        {R"([{"t":"ip","match":"ip_section","value":"200.0.0.1","sub_v":"100.0.0.1"}])",
         "错误信息:\nIP范围错误:起始IP 200.0.0.1 > 结束IP 100.0.0.1 \n"},
        {R"([{"t":"ip","match":"ip","value":"10.0.0.3x","sub_v":"10.0.0.9"}])", "错误信息:\nIP格式错误: 10.0.0.3x\n"},
        // 10.0.0.300 reads as a number past 10.0.0.1: both problems are told.
        {R"([{"t":"ip","match":"ip","value":"10.0.0.300","sub_v":"10.0.0.1"}])",
         "错误信息:\nIP格式错误: 10.0.0.300\nIP范围错误:起始IP 10.0.0.300 > 结束IP 10.0.0.1 \n"},
        {R"([{"t":"url","match":"=","value":""},{"t":"city","value":"火星"},{"t":"url","match":"=","value":"/"}])",
         "错误信息:\nurl为空: \n地区格式错误: 火星\nurl不能添加: / "},
        {R"([{"t":"ipv6","value":"2001:db8::/4"}])", "错误信息:\n子网掩码范围不正确: 2001:db8::/4\n "},
        {R"([{"t":"ipv6","value":"2001:db8::/129"}])", "错误信息:\n子网掩码范围不正确: 2001:db8::/129\n "},
        {R"([{"t":"ipv6","value":"2001:db8::/x"}])", "错误信息:\nIPV6格式错误: 2001:db8::/x\n 子网掩码范围不正确: 2001:db8::/x\n "},
        {R"([{"t":"ipv6","value":"10.0.0.0/8"}])", "错误信息:\nIPV6格式错误: 10.0.0.0/8\n "},
        // The engine reads the match of an address or a URI as one of its own ways; another is
        // told, never stored.
        {R"([{"t":"ip","match":"cidr","value":"10.0.0.0/8"},{"t":"url","match":"regex","value":"/a"}])",
         "错误信息:\n匹配方式错误: cidr\n匹配方式错误: regex\n"},
        {R"([{"t":"ip","match":"ip_r ","value":"10.0.0.1","sub_v":"10.0.0.1"}])", "错误信息:\n匹配方式错误: ip_r \n"},
        // Values of the wrong kind reject the request as a whole.
        {R"({"t":"url"})", "rules parameter error"},
        {R"([{"t":1}])", "rules parameter error"},
        {R"([{"t":"url","match":3,"value":"/a"}])", "rules parameter error"},
        {R"([{"t":"city","value":1}])", "rules parameter error"},
        {R"([{"t":"ip","match":"ip","value":"10.0.0.1","sub_v":null}])", "rules parameter error"},
        {R"([{"t":"ip","value":"10.0.0.1","sub_v":"10.0.0.1"}])", "rules parameter error"},
        {R"([{"t":"url","match":"param","value":"/a","sub_v":null}])", "rules parameter error"},
        {R"([{"t":"url","match":"=","value":null}])", "rules parameter error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        auto m = manm::MergeRules(J(c.items));
        EXPECT_EQ(m.err.Error(), c.error);
    }
}

// Adds, edits, deletions, switches and resets each cause one such call, which is why the tests
// below can check changes by counting EngineCalls().
constexpr const char* kNotice = "/updateinfo?types=rule";

// Drives the "Manm" actions on cc.json. Rules are stored newest first and found by their generated
// key, so tests read a key back from the file before they edit, switch or delete. The clock moves
// only through Tick.
class ManmTest : public pl::testing::RuleModuleTest {
protected:
    void SetUp() override {
        RuleModuleTest::SetUp();
        RegisterManm();
    }
    std::string Do(const std::string& action, const std::string& body) { return Res("Manm", action, J(body)); }
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }
    // Reads the file anew on every call, so a value kept from an earlier call is a snapshot that
    // can be compared with the state after a change.
    Json Rules() { return RuleJson("cc.json"); }
    // The keys of cc.json in file order.
    std::vector<std::string> Keys() {
        std::vector<std::string> out;
        for (const auto& r : Rules()) out.push_back(r["key"].get<std::string>());
        return out;
    }

    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1700000000)};
};

// The note a<b is there for the byte checks: an add leaves the < as it is, a switch writes it
// escaped. "allsites":1 makes the rule apply to every site without a sites item.
constexpr const char* kAdmin = R"({"open":1,"auth_type":"js","ps":"a<b","allsites":1,"rules":[{"t":"url","match":"=","value":"/admin"}]})";
// The counterpart of kAdmin: bound to the site s1 and without allsites, so its description does
// not begin with 【全部网站】.
constexpr const char* kApi =
    R"({"open":1,"auth_type":"huadong","rules":[{"t":"url","match":"prefix","value":"/api"},{"t":"sites","value":"s1"}]})";
// Stored switched off and with a third auth_type, so the three bodies can be told apart by
// auth_type alone.
constexpr const char* kCity = R"({"open":0,"auth_type":"renji","allsites":1,"rules":[{"t":"city","value":"海外"}]})";

TEST_F(ManmTest, TheFirstAddCreatesTheFileAndTellsTheEngine) {
    EXPECT_EQ(Do("AddRules", kAdmin), "添加成功");
    const std::string bytes = ReadRule("cc.json");
    ASSERT_EQ(bytes.substr(0, 2), "[{");
    // The closing bracket stands on its own line with nothing after it. Other actions leave other
    // endings, which the tests for deletion and switching check.
    EXPECT_EQ(bytes.substr(bytes.size() - 3), "}\n]");
    Json rule = Rules()[0];
    EXPECT_EQ(rule["key"].get<std::string>().size(), 20u);
    // The key is generated and cannot be written into the expected value, so its length is checked
    // and the field is taken out.
    rule.erase("key");
    // "allsites":1 becomes the entry {"sites":{"allsite":1}} behind the converted items. The sort
    // of 2 is the weight of the one "=" URL, and the time is that of the manual clock.
    EXPECT_EQ(rule, J(R"({"open":1,"sort":2,"timestamp":1700000000,"auth_type":"js","ps":"a<b","count":0,
                          "rules":[{"url":"/admin","type":"="},{"sites":{"allsite":1}}],
                          "rule_log":"【全部网站】【url-完全匹配-[/admin]】"})"));
    EXPECT_NE(bytes.find("\"a<b\""), std::string::npos);  // the list form leaves < as it is
    EXPECT_EQ(EngineCalls(), std::vector<std::string>{kNotice});
    // There was no earlier list to keep, so no backup is written.
    EXPECT_FALSE(common::PathExists(RulePath("cc_backup.json")));
    // The add that creates the file leaves no log row. Tests that begin with an add rely on this
    // when they count rows.
    EXPECT_TRUE(OptLogs().empty());
}

TEST_F(ManmTest, AddsKeepTheListNewestFirstAndBackItUp) {
    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    EXPECT_EQ(Do("AddRules", kApi), "添加成功");  // the same second: still in front
    // Two rules at this point. The copy is what the third add finds on reading the file.
    const Json before_last = Rules();
    Tick();
    EXPECT_EQ(Do("AddRules", kCity), "添加成功");
    Json rules = Rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["auth_type"], "renji");
    EXPECT_EQ(rules[1]["auth_type"], "huadong");
    EXPECT_EQ(rules[1]["rule_log"], "【url-前缀匹配-[/api]】【网站: s1】");
    EXPECT_EQ(rules[2]["auth_type"], "js");
    // The backup is therefore one add behind cc.json: it holds two rules while the list holds
    // three.
    EXPECT_EQ(RuleJson("cc_backup.json"), before_last);  // the list as the last add read it
    // Two rows for three adds, the first one having created the file. The stored auth_type appears
    // here under its display name: huadong as 滑动验证 and renji as 等待5s验证.
    EXPECT_EQ(OptLogs(), J(R"([[7,"添加人机验证规则成功: 【url-前缀匹配-[/api]】【网站: s1】【滑动验证】 备注: "],
                               [7,"添加人机验证规则成功: 【全部网站】【地区-完全匹配-[海外]】【等待5s验证】 备注: "]])"));
    EXPECT_EQ(EngineCalls().size(), 3u);
}

// Each case is checked for its reply and for unchanged bytes right away, so a failure points to
// the request that caused it.
TEST_F(ManmTest, RefusedRequestsLeaveTheFileAsItWas) {
    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    const std::string before = ReadRule("cc.json");
    // The UpdateRules cases need a key that exists. With an unknown one an edit adds a rule, so a
    // refusal here can only come from the other fields.
    const std::string key = Keys()[0];
    struct Case {
        const char* action;
        std::string body;
        const char* reply;
    } cases[] = {
        {"AddRules", R"({"open":"1","auth_type":"js","rules":[]})", "open parameter error"},
        {"AddRules", R"({"open":1,"auth_type":2,"rules":[]})", "auth_type parameter error"},
        {"AddRules", R"({"open":1,"auth_type":"js"})", "rules parameter error"},
        {"AddRules", R"({"open":1,"auth_type":"js","rules":[]})", "规则不能为空"},
        {"AddRules", R"({"open":1,"auth_type":"js","rules":[{"t":"url","match":"=","value":""}]})", "错误信息:\nurl为空: \n"},
        {"UpdateRules", R"({"key":1})", "key parameter error"},
        {"UpdateRules", R"({"key":")" + key + R"(","open":1,"auth_type":"js","rules":[]})", "规则不能为空"},
        {"DelRules", R"({})", "参数错误"},
        {"DelRules", R"({"key":"x"})", "key parameter error"},
        {"OffAuthtype", R"({"open":0})", "key parameter error"},
        {"ClearCount", R"({})", "key parameter error"},
        {"GetList", R"({"p":"1"})", "p parameter error"},
        {"GetList", R"({"p_size":"1"})", "p_size parameter error"},
        // The engine reads the kind and the match ways: only those it knows are stored.
        {"AddRules", R"({"open":1,"auth_type":"captcha","rules":[{"t":"city","value":"中国"}]})", "auth_type parameter error"},
        {"AddRules", R"({"open":1,"auth_type":"js\"}","rules":[{"t":"city","value":"中国"}]})", "auth_type parameter error"},
        {"AddRules", R"({"open":1,"auth_type":"js","rules":[{"t":"url","match":"=\"}]","value":"/a"}]})",
         "错误信息:\n匹配方式错误: =\"}]\n"},
        {"UpdateRules", R"({"key":")" + key + R"(","open":1,"auth_type":"JS","rules":[{"t":"city","value":"中国"}]})",
         "auth_type parameter error"},
        {"OffAuthtype", R"({"key":")" + key + R"(","auth_type":"slider"})", "auth_type parameter error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Do(c.action, c.body), c.reply);
        EXPECT_EQ(ReadRule("cc.json"), before);
    }
    // The one notice belongs to the add at the start of the test. None of the refused requests
    // reached the engine.
    EXPECT_EQ(EngineCalls().size(), 1u);
    EXPECT_TRUE(OptLogs().empty());
}

// An edit removes the rule with the old key and adds a new one: another key, a count from zero and
// a place at the front. Whoever holds the old key can no longer reach the rule.
TEST_F(ManmTest, AnEditReplacesTheRuleByANewOne) {
    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", kApi), "添加成功");
    // The list is newest first, so the rule added first is at position 1.
    const std::string old_key = Keys()[1];  // the /admin rule
    Json with_count = Rules();
    // Written into the file directly, as if hits had been counted. Without a value other than 0,
    // the check that an edit starts the count again would prove nothing.
    with_count[1]["count"] = 9;
    WriteRule("cc.json", JsonDump(with_count));
    Tick();
    EXPECT_EQ(Do("UpdateRules", std::string(R"({"key":")") + old_key + R"(","open":1,"auth_type":"renji","rules":[{"t":"city","value":"中国"}]})"),
              "修改成功");
    Json rules = Rules();
    // Still two, so the old rule was taken out and not left beside the new one.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["rule_log"], "【全部网站】【地区-完全匹配-[中国]】");
    EXPECT_NE(rules[0]["key"], old_key);
    EXPECT_EQ(rules[0]["count"], 0);
    EXPECT_EQ(OptLogs().back()[1], "编辑人机验证规则成功: 【全部网站】【url-完全匹配-[/admin]】【无感验证】 修改为 【全部网站】【地区-完全匹配-[中国]】【等待5s验证】");

    // A key no rule has adds the rule as new, with an empty old text.
    EXPECT_EQ(Do("UpdateRules", R"({"key":"nobody","open":1,"auth_type":"js","rules":[{"t":"city","value":"澳门"}]})"), "修改成功");
    EXPECT_EQ(Rules().size(), 3u);
    EXPECT_EQ(OptLogs().back()[1], "编辑人机验证规则成功:  修改为 【全部网站】【地区-完全匹配-[澳门]】【无感验证】");

    // The old key is gone: a reset or switch with it rewrites the list unchanged and succeeds.
    const Json list = Rules();
    const size_t notices = EngineCalls().size();
    EXPECT_EQ(Do("ClearCount", std::string(R"({"key":")") + old_key + "\"}"), "清空成功");
    EXPECT_EQ(Do("OffAuthtype", std::string(R"({"key":")") + old_key + R"(","open":0,"auth_type":"js"})"), "修改成功");
    EXPECT_EQ(Rules(), list);
    // One notice for the reset and one for the switch, although neither found a rule.
    EXPECT_EQ(EngineCalls().size(), notices + 2);
    // The row is put together from the change, two spaces, the rule's text and " 成功". With no
    // change and no rule only the three spaces and the last word remain.
    EXPECT_EQ(OptLogs().back()[1], "   成功");
}

TEST_F(ManmTest, DeletionLogsTheRulesFromTheEndOfTheFile) {
    for (const char* body : {kAdmin, kApi, kCity}) {
        ASSERT_EQ(Do("AddRules", body), "添加成功");
        // Puts each rule into a second of its own, so the order noted for the keys below is
        // certain.
        Tick();
    }
    auto keys = Keys();  // city, api, admin
    // Removes the first and the last rule in one request. The key "nobody" matches nothing and is
    // passed over without an error.
    EXPECT_EQ(Do("DelRules", R"({"key":[")" + keys[0] + R"(",")" + keys[2] + R"(","nobody"]})"), "删除成功");
    EXPECT_EQ(Keys(), std::vector<std::string>{keys[1]});
    // The /admin rule is named first although its key was sent second, because the text follows
    // the file from its end and not the order of the request.
    EXPECT_EQ(OptLogs().back()[1],
              "删除人机验证规则成功: 【全部网站】【url-完全匹配-[/admin]】【无感验证】【全部网站】【地区-完全匹配-[海外]】【等待5s验证】");
    const std::string bytes = ReadRule("cc.json");
    EXPECT_EQ(bytes.back(), '\n');
    // Three adds and one notice for the whole deletion, however many keys it names.
    EXPECT_EQ(EngineCalls().size(), 4u);
}

// A switch changes the stored rule itself, unlike an edit: key, position and count stay, while the
// time is renewed.
TEST_F(ManmTest, SwitchesAndResetsKeepTheRuleInPlace) {
    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", kApi), "添加成功");
    const std::string admin = Keys()[1];
    Json rules = Rules();
    rules[1]["count"] = 12;
    WriteRule("cc.json", JsonDump(rules, false));
    // The cases build on one another, as each starts from the state the one before left. The third
    // changes both switch and kind, and its log text names only the kind.
    struct Case {
        const char* body;
        // Empty before the two spaces when the request repeats the stored values, as in the first
        // case; the switch still succeeds and is logged.
        const char* log;
        double open;
        const char* kind;
    } cases[] = {
        {R"({"open":1,"auth_type":"js"})", "  【全部网站】【url-完全匹配-[/admin]】 成功", 1, "js"},
        {R"({"open":0,"auth_type":"js"})", "禁用规则  【全部网站】【url-完全匹配-[/admin]】 成功", 0, "js"},
        {R"({"open":1,"auth_type":"renji"})", "修改验证方式为 等待5s验证  【全部网站】【url-完全匹配-[/admin]】 成功", 1, "renji"},
        // A value the request leaves out stays as stored.
        {R"({"auth_type":"huadong"})", "修改验证方式为 滑动验证  【全部网站】【url-完全匹配-[/admin]】 成功", 1, "huadong"},
        {R"({"open":0})", "禁用规则  【全部网站】【url-完全匹配-[/admin]】 成功", 0, "huadong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The time must differ from the stored one, otherwise the check that a switch writes the
        // current second would pass without it.
        Tick();
        Json body = J(c.body);
        // The key is generated at run time, so it is added here and the case bodies hold just the
        // fields under test.
        body["key"] = admin;
        EXPECT_EQ(Res("Manm", "OffAuthtype", body), "修改成功");
        Json after = Rules();
        // The rule now has a later time than the /api rule in front of it and still keeps its
        // place: a switch does not sort the list again.
        EXPECT_EQ(after[1]["key"], admin);  // not moved
        EXPECT_EQ(after[1]["open"], c.open);
        EXPECT_EQ(after[1]["auth_type"], c.kind);
        EXPECT_EQ(after[1]["count"], 12);
        EXPECT_EQ(after[1]["timestamp"], clock::Unix());
        EXPECT_EQ(OptLogs().back()[1], c.log);
    }
    // The switch writes the plain form: < escaped, nothing after the bracket.
    EXPECT_NE(ReadRule("cc.json").find("a\\u003cb"), std::string::npos);
    EXPECT_EQ(ReadRule("cc.json").back(), ']');

    EXPECT_EQ(Do("ClearCount", R"({"key":")" + admin + "\"}"), "清空成功");
    EXPECT_EQ(Rules()[1]["count"], 0);
    EXPECT_EQ(OptLogs().back()[1], "清空人机验证命中次数成功: 【全部网站】【url-完全匹配-[/admin]】");
}

// An add reads the list, puts a rule in front and writes the file back. Adds that overlapped would
// lose rules, and the final size would be below nine.
TEST_F(ManmTest, ConcurrentAddsAreAllKept) {
    // Creates the file first, so that the eight adds in the threads all meet an existing list and
    // each of them writes a log row.
    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([this] { EXPECT_EQ(Do("AddRules", kCity), "添加成功"); });
    for (auto& w : workers) w.join();
    EXPECT_EQ(Rules().size(), 9u);
    EXPECT_EQ(OptLogs().size(), 8u);
}

TEST_F(ManmTest, ListingShowsNamesDottedAddressesAndPages) {
    // With no cc.json yet the listing answers with an empty list and not with a read error.
    EXPECT_EQ(Call("Manm", "GetList", J("{}"))["res"], J(R"({"list":[],"total":0})"));
    // The record that ties the id s1 to a name. The listing takes the name shown for the kApi rule
    // from it.
    pl::testing::WriteText(common::HostPath("/www/palisor/vhost/site_json/s1.json"), R"({"site_name":"shop.example"})");
    ASSERT_EQ(Do("AddRules", kApi), "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", R"({"open":1,"auth_type":"js","allsites":1,"rules":[
                    {"t":"ip","match":"ip_section","value":"10.0.0.1","sub_v":"10.0.0.9"},
                    {"t":"ip","match":"ip_group","value":"Office"}]})"),
              "添加成功");
    Tick();
    ASSERT_EQ(Do("AddRules", R"({"open":1,"auth_type":"js","rules":[{"t":"sites","value":"gone"}]})"), "添加成功");

    Json all = Call("Manm", "GetList", J(R"({"p":1,"p_size":20})"))["res"];
    ASSERT_EQ(all["total"], 3);
    // Newest first, so this is the rule for the unknown site that was added last.
    EXPECT_EQ(all["list"][0]["rules"][0]["sites"]["server_name"], "gone");  // no record: the id itself
    EXPECT_EQ(all["list"][1]["rules"][0]["ip"], J(R"({"start":"10.0.0.1","end":"10.0.0.9","type":"ip_section"})"));
    EXPECT_EQ(all["list"][1]["rules"][1]["ip"], J(R"({"type":"ip_group","ip_group":"Office"})"));
    // The position 2 comes from "allsites", whose entry stands behind the two address entries. It
    // is shown under a fixed name, as there is no site id to look up.
    EXPECT_EQ(all["list"][1]["rules"][2]["sites"]["server_name"], "所有网站");
    EXPECT_EQ(all["list"][2]["rules"][0]["sites"]["server_name"], "shop.example");
    // The names and dotted addresses belong to the reply alone. If they were written back, the
    // engine would read entries in a form other than the one MergeRules produces.
    EXPECT_EQ(ReadRule("cc.json").find("server_name"), std::string::npos);  // the file is not changed

    struct Case {
        const char* keyword;
        // The search looks at the listed form of a rule. Letter case counts, so OFFICE misses
        // Office, and the kind is found by its stored value huadong and not by the display name
        // that the log uses.
        size_t found;
    } cases[] = {{"所有网站", 1}, {"10.0.0", 1}, {"shop.example", 1}, {"Office", 1}, {"OFFICE", 0}, {"滑动", 0}, {"huadong", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        Json body = J(R"({"p":1,"p_size":20})");
        body["keyword"] = c.keyword;
        // total counts the rules that match the keyword, not the ones on the page.
        EXPECT_EQ(Call("Manm", "GetList", body)["res"]["total"], c.found);
    }
    // A page past the end gives every matching rule; no paging asked gives none.
    EXPECT_EQ(Call("Manm", "GetList", J(R"({"p":3,"p_size":2})"))["res"]["list"].size(), 3u);
    // The second page of two holds the one rule left over from three, while page 3 above lies
    // wholly past the end.
    EXPECT_EQ(Call("Manm", "GetList", J(R"({"p":2,"p_size":2})"))["res"]["list"].size(), 1u);
    EXPECT_EQ(Call("Manm", "GetList", J("{}"))["res"]["list"].size(), 0u);
}

// A rule for a site held in site_info shows the site's name, so a search by domain finds it.
TEST_F(ManmTest, DatabaseHeldSitesAreListedByName) {
    ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    // This site has a database row and no site_json file, so the name in the reply can come from
    // the table alone.
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server) VALUES ('db_example_com_0', 'db.example.com', '{}')").ok());
    ASSERT_EQ(Do("AddRules", R"({"open":1,"auth_type":"js","rules":[{"t":"sites","value":"db_example_com_0"}]})"), "添加成功");
    // The keyword is the domain, which does not occur in the rule: that holds the id
    // db_example_com_0 with underscores. A match shows that names are filled in before the search.
    Json found = Call("Manm", "GetList", J(R"({"p":1,"p_size":20,"keyword":"db.example.com"})"))["res"];
    ASSERT_EQ(found["total"], 1);
    EXPECT_EQ(found["list"][0]["rules"][0]["sites"]["server_name"], "db.example.com");
}

// The same actions under role 1 with the cluster database, which the node sums and pushes below
// depend on.
class ManmMasterTest : public ManmTest {
protected:
    int Role() const override { return 1; }
    void SetUp() override {
        ManmTest::SetUp();
        // Stops SetUp when the database cannot be prepared, since a fatal failure inside the
        // helper would otherwise end the helper alone.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    }
};

// Follows one master through adds, a listing with node sums, a reset pushed to node-1 and the
// cache flag that asks for a full push.
TEST_F(ManmMasterTest, ListsNodeSumsPushesResetsAndAsksForTheFullPush) {
    auto bus = cluster_core::UseRecordingClusterUpper();
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('node-1', 1, 0)").ok());
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "node-1", Json::object(), 120));
    // Built once as a string, because the flag is set, removed and tested several times below.
    const std::string flag(cluster_core::kSyncAllConfigFlag);

    ASSERT_EQ(Do("AddRules", kAdmin), "添加成功");
    EXPECT_TRUE(cache::Has(flag));
    Tick();
    ASSERT_EQ(Do("AddRules", kApi), "添加成功");
    Json rules = Rules();
    // Counts in the file that no recorded hit matches, so the listing cannot show them without
    // being noticed.
    rules[0]["count"] = 40;
    rules[1]["count"] = 50;
    WriteRule("cc.json", JsonDump(rules));
    // Recorded under type 1, the one this listing sums. The next line records 99 for the other
    // rule under type 2, which must not appear.
    Hit(1, rules[1]["key"].get<std::string>(), 7);
    Hit(2, rules[0]["key"].get<std::string>(), 99);  // a regional counter under the same id
    Json list = Call("Manm", "GetList", J(R"({"p":1,"p_size":10})"))["res"]["list"];
    // 0, not the 40 from the file nor the 99 of the other type. The rule below it shows 7 in place
    // of its stored 50.
    EXPECT_EQ(list[0]["count"], 0);
    EXPECT_EQ(list[1]["count"], 7);

    const std::string body = R"({"key":")" + rules[1]["key"].get<std::string>() + "\"}";
    EXPECT_EQ(Do("ClearCount", body), "清空成功");
    auto pushes = bus->Pushes("Manm/ClearCount");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].sid, "node-1");
    // The node gets the request as the master received it, with the key that names the rule there
    // as well.
    EXPECT_EQ(pushes[0].data, J(body));

    // Failed changes ask for the push as well; reads and resets do not.
    cache::Remove(flag);
    EXPECT_EQ(Do("DelRules", "{}"), "参数错误");
    EXPECT_TRUE(cache::Has(flag));
    // Cleared again after the failed deletion, so that a flag found below could only come from the
    // listing or the reset.
    cache::Remove(flag);
    (void)Do("GetList", "{}");
    (void)Do("ClearCount", body);
    // A reset reaches the nodes through its own push, checked above, and does not ask for the full
    // one.
    EXPECT_FALSE(cache::Has(flag));

    ASSERT_TRUE(conn_->Exec("DROP TABLE cluster_rule_hit").ok());
    // A listing that cannot read the node sums fails rather than showing counts from the file. The
    // comparison stops at the fixed start of the message.
    EXPECT_EQ(Do("GetList", R"({"p":1,"p_size":10})").rfind("获取列表失败：获取规则命中次数失败 ", 0), 0u);
}

}  // namespace
}  // namespace pl::modules
