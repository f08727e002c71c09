// Content replacement: the switch, the rules, their file and the engine's hit counters.
#include "modules/replacement.h"

#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "public/cluster_core/cluster_upper.h"
#include "modules/rule_module_fixture.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "support/manual_clock.h"

namespace pl::modules {
namespace {

// The decode result is unwrapped without a check, so the text passed in must be valid JSON.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// Fixture for the Replace actions. A test sends a request with Do, then looks at what it left
// behind: the rule file, the hit files, the calls made to the engine and the operation log.
class ReplaceTest : public pl::testing::RuleModuleTest {
protected:
    // The base set-up comes first, then the actions are registered; Do depends on both having run.
    void SetUp() override {
        RuleModuleTest::SetUp();
        RegisterReplace();
    }
    std::string Do(const std::string& action, const std::string& body) { return Res("Replace", action, J(body)); }
    // One counter file per rule, named by the rule's key: site "c" with key "k" gives
    // .../replace_total/c/count/k. The tests write these files themselves, in the engine's place.
    std::string HitPath(const std::string& site, const std::string& key) {
        return common::HostPath("/www/palisor/nginx/conf.d/waf/data/replace_total/" + site + "/count/" + key);
    }
    // An add replies with a message only, so the key it gave the rule has to be read back from the
    // saved file. The site, the group and index i must already exist there.
    std::string RuleKey(const std::string& site, const std::string& group, size_t i) {
        return RuleJson("replacement.json")[site]["rules"][group][i]["key"].get<std::string>();
    }
    // Called between two adds so that the rules differ by a second and "newest first" has one
    // possible order.
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }
    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1700000000)};
};

// The steps build on each other: A and B are switched, C gets two rules, one of them is changed
// and deleted, and A is switched off last. The log check at the end lists every successful change
// in this order, so a step added in between also needs its row there.
TEST_F(ReplaceTest, SwitchesAndRules) {
    // The first switch makes the file; the entry is on whatever was asked.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":false})"), "开启成功");
    // Compared as raw text, which also pins the key order, the compact form, the empty site_rules
    // group and the closing newline.
    EXPECT_EQ(ReadRule("replacement.json"),
              "{\"a\":{\"site_name\":\"A\",\"site_id\":\"a\",\"open\":true,\"rules\":{\"site_rules\":[]}}}\n");
    EXPECT_EQ(Do("AddRules", R"({"site_name":"B","site_id":"b","open":true})"), "新增成功");
    // A site's first rule makes an entry that is switched off.
    EXPECT_EQ(Do("AddRulesInfo", R"({"site_name":"C","site_id":"c","match_type":"uri_rules","match_value":"/x",
                                     "keyward":"<b>","re_value":"&"})"),
              "添加成功");
    EXPECT_EQ(RuleJson("replacement.json")["c"]["open"], false);
    // Searched in the raw text because a parsed value would look the same either way: <, > and &
    // must be stored as they are, not as escapes.
    EXPECT_NE(ReadRule("replacement.json").find(R"("keyward":"<b>","re_value":"&")"), std::string::npos);
    Tick();
    // A rule for the whole site is accepted with an empty match_value.
    EXPECT_EQ(Do("AddRulesInfo", R"({"site_name":"C","site_id":"c","match_type":"site_rules","match_value":"",
                                     "keyward":"k2","re_value":"v2"})"),
              "添加成功");
    // The second rule went to its own group and left uri_rules with its single entry.
    EXPECT_EQ(RuleJson("replacement.json")["c"]["rules"]["uri_rules"].size(), 1u);

    // Each request breaks one rule. An empty reply in the table means that only some non-empty
    // message is required, since the wording is not fixed by this module.
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
    } refused[] = {
        {"AddRulesInfo", R"({"site_id":"c","match_type":"site","keyward":"k","re_value":"v"})", "form参数错误"},
        {"AddRulesInfo", R"({"site_id":"c","match_type":"site_rules","keyward":"","re_value":"v"})", "数据不能为空"},
        {"AddRules", R"({"site_name":"","site_id":"x","open":true})", "网站名称或id不能为空"},
        {"AddRules", R"({"site_name":"x","site_id":"x","open":"yes"})", ""},  // the reader's own text
        {"UpdateRules", R"({"site_id":"c","key":"","match_type":"site_rules","keyward":"k","re_value":"v"})", "数据不能为空"},
        {"UpdateRules", R"({"site_id":"zz","key":"k","match_type":"site_rules","keyward":"k","re_value":"v"})", "无数据"},
        {"DeleteRules", R"({"site_id":"c","key":"k","match_type":"x"})", "form参数错误"},
        {"ClearHit", R"({"site_id":"c","key":"","type":"0"})", "参数错误"},
    };
    // Taken after the good adds, so that the comparison after the loop shows that no refused
    // request changed a byte of the file.
    const std::string before = ReadRule("replacement.json");
    for (const auto& c : refused) {
        const std::string reply = Do(c.action, c.body);
        if (*c.reply) EXPECT_EQ(reply, c.reply) << c.body;
        else EXPECT_FALSE(reply.empty()) << c.body;
    }
    EXPECT_EQ(ReadRule("replacement.json"), before);

    // Listing: both groups, newest first, counts from the engine's files.
    const std::string k1 = RuleKey("c", "uri_rules", 0), k2 = RuleKey("c", "site_rules", 0);
    // The two counters differ only by a line end: "12" is read as 12, while "12\n" is reported as
    // 0.
    pl::testing::WriteText(HitPath("c", k1), "12");
    pl::testing::WriteText(HitPath("c", k2), "12\n");
    Json rules = Call("Replace", "GetRules", J(R"({"site_name":"C","site_id":"c"})"))["res"];
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["key"], k2);
    EXPECT_EQ(rules[0]["hit"], 0);  // not a plain number
    EXPECT_EQ(rules[1]["hit"], 12);
    // An unknown site lists as an empty array, not as null or an error text.
    EXPECT_EQ(Call("Replace", "GetRules", J(R"({"site_name":"N","site_id":"none"})"))["res"], Json::array());

    // The rule is found by its group and key. The key survives the change, so the counter file
    // named after it still belongs to the rule.
    EXPECT_EQ(Do("UpdateRules", R"({"site_name":"C","site_id":"c","match_type":"uri_rules","key":")" + k1 +
                                    R"(","match_value":"/y","keyward":"k3","re_value":"v3"})"),
              "修改成功");
    EXPECT_EQ(RuleJson("replacement.json")["c"]["rules"]["uri_rules"][0]["key"], k1);
    // Deleting takes the rule's counter file with it, and the emptied group stays in the file as
    // an empty array.
    EXPECT_EQ(Do("DeleteRules", R"({"site_name":"C","site_id":"c","match_type":"uri_rules","key":")" + k1 +
                                    R"(","match_value":"/y","keyward":"k3","re_value":"v3"})"),
              "删除成功");
    EXPECT_FALSE(common::PathExists(HitPath("c", k1)));
    EXPECT_EQ(RuleJson("replacement.json")["c"]["rules"]["uri_rules"], Json::array());

    // Switching off an existing entry: the switch-off folder goes, the engine hears of it first.
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/data/replace_count/a/x"), "1");
    // The same request as at the start, but the entry now exists, so open:false is obeyed and the
    // reply differs.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":false})"), "操作成功");
    EXPECT_FALSE(common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/waf/data/replace_count/a")));
    EXPECT_EQ(RuleJson("replacement.json")["a"]["open"], false);
    auto calls = EngineCalls();
    // Stops here when there are too few calls; size() - 2 would otherwise wrap around.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "/clear_replace_hit?site=a");
    EXPECT_EQ(calls.back(), "/updateinfo?types=rule");
    // Sent by the earlier delete of k1. It is searched for because other calls follow it.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "/clear_replace_hit?flags=1&site=c&info=" + k1), calls.end());

    // The first row follows the requested open:false, although the new entry was stored as on. The
    // update row shows the old pair before the new one.
    EXPECT_EQ(OptLogs(), J(R"x([[22,"网站 [A] 关闭关键词替换成功"],[22,"网站[B]开启 关键词替换"],
        [22,"网站[C] 添加替换规则:  网站URI规则 /x 将 [<b>] 替换为 [&]"],
        [22,"网站[C] 添加替换规则:  网站规则  将 [k2] 替换为 [v2]"],
        [22,"网站[C] 修改替换规则:  网站URI规则 /y (<b> 替换 &) 修改为 (k3 替换 v3)"],
        [22,"网站[C] 删除替换规则:  网站URI规则 /y [k3] 替换 [v3]"],
        [22,"网站 [A] 关闭关键词替换成功"]])x"));
}

// The request's type is handed to the engine as flags. Type 1 removes one rule's counter file and
// type 0 the whole site folder.
TEST_F(ReplaceTest, ClearingHits) {
    pl::testing::WriteText(HitPath("s", "k"), "5");
    // With no counter file for the key, type 1 has its own reply and the engine is not called.
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"s","key":"gone","type":"1"})"), "清空命中成功");
    EXPECT_TRUE(EngineCalls().empty());
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"s","key":"k","type":"1"})"), "清除成功");
    EXPECT_FALSE(common::PathExists(HitPath("s", "k")));
    // The file went with the request before, yet type 2 still succeeds and still reaches the
    // engine.
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"s","key":"k","type":"2"})"), "清除成功");
    // Written again so that type 0 has a folder to remove.
    pl::testing::WriteText(HitPath("s", "k"), "5");
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"s","key":"k","type":"0"})"), "清除成功");
    EXPECT_FALSE(common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/waf/data/replace_total/s")));
    // A site id that is not one path part touches no file, and its hits read 0.
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"..","key":"k","type":"0"})"), "清除成功");
    EXPECT_TRUE(common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/waf")));
    // The engine is told about the site ".." as well; only the file side is skipped.
    EXPECT_EQ(EngineCalls(), (std::vector<std::string>{"/clear_replace_hit?flags=1&site=s&info=k",
                                                       "/clear_replace_hit?flags=2&site=s&info=k",
                                                       "/clear_replace_hit?flags=0&site=s&info=k",
                                                       "/clear_replace_hit?flags=0&site=..&info=k"}));
    // Five requests but four rows, the same number as the engine calls: the request for "gone"
    // leaves no row.
    EXPECT_EQ(OptLogs().size(), 4u);
}

class ReplaceMasterTest : public ReplaceTest {
protected:
    int Role() const override { return 1; }
    void SetUp() override {
        ReplaceTest::SetUp();
        // A failed ASSERT inside a helper only leaves that helper; this wrapper makes it end SetUp
        // too.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    }
};

TEST_F(ReplaceMasterTest, CountsAreTheNodesSumsAndResetsArePushed) {
    // Installed before the requests so that it records whatever they push.
    auto bus = cluster_core::UseRecordingClusterUpper();
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('n1', 1, 0)").ok());
    // The node has a table row and this cache entry before any request runs. Set yields a true
    // value on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "n1", Json::object(), 120));
    EXPECT_EQ(Do("AddRulesInfo", R"({"site_name":"C","site_id":"c","match_type":"site_rules","keyward":"k","re_value":"v"})"),
              "添加成功");
    const std::string key = RuleKey("c", "site_rules", 0);
    pl::testing::WriteText(HitPath("c", key), "3");
    // The local file says 3 and the database says 40. The listing must give 40, so the file is
    // neither used nor added on top.
    Hit(11, key, 40);
    EXPECT_EQ(Call("Replace", "GetRules", J(R"({"site_name":"C","site_id":"c"})"))["res"][0]["hit"], 40);
    EXPECT_EQ(Do("ClearHit", R"({"site_id":"c","key":")" + key + R"(","type":"1"})"), "清除成功");
    auto pushes = bus->Pushes("Replace/ClearHit");
    ASSERT_EQ(pushes.size(), 1u);
    // The nodes get the request body unchanged, so each can carry out the same reset.
    EXPECT_EQ(pushes[0].data, J(R"({"site_id":"c","key":")" + key + R"(","type":"1"})"));
}

}  // namespace
}  // namespace pl::modules
