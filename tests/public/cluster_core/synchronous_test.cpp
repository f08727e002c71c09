// The node's side of the rule-set push (merges that keep the node's own hit counters) and of the
// rule-hit summing, over the test's engine directory.
#include "public/cluster_core/modules/synchronous.h"

#include <gtest/gtest.h>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/response.h"
#include "public/dates.h"
#include "standins/standins.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

// Dereferences the parse result without a check, so the text must be valid JSON; the tests pass
// only literals written here.
Json J(std::string_view text) { return *JsonDecode(text); }

class SynchronousNode : public ::testing::Test {
protected:
    std::string Path(const std::string& rel) { return home_.Root("/www/palisor/nginx/conf.d/waf/" + rel); }
    // The parent folders are made first, so a test can name a deep path such as
    // data/speed_total/s1/hit.json at once. A failed assertion leaves only this helper, not the
    // calling test.
    void Put(const std::string& rel, const std::string& text) {
        const std::string p = Path(rel);
        ASSERT_FALSE(common::MkdirAll(p.substr(0, p.rfind('/')), 0755));
        ASSERT_FALSE(common::WriteFileAtomic(p, text, 0644));
    }
    // A missing file records a failure and is then read as the text "null", so the caller still
    // gets a value to compare. Text that does not parse gives a default Json with no failure of
    // its own.
    Json Read(const std::string& rel) {
        auto bytes = common::ReadFile(Path(rel));
        EXPECT_TRUE(bytes.ok()) << rel;
        auto v = JsonDecode(bytes.ok() ? *bytes : "null");
        return v.ok() ? *v : Json();
    }
    bool Exists(const std::string& rel) { return common::ReadFile(Path(rel)).ok(); }
    // Works only for handler answers that are a JsonResponse, as the cast pointer is used straight
    // away.
    static std::pair<int64_t, Json> Reply(const core::ResponsePtr& r) {
        auto j = std::dynamic_pointer_cast<core::JsonResponse>(r);
        return {j->Code, j->Res()};
    }
    // Counts the engine's reload notices since the fixture was built. It never goes back within a
    // test, so a test compares totals or takes a count before its step.
    size_t Notices() { return s_.engine().Actions("http", "/updateinfo").size(); }

    pl::testing::TempHome home_;
    standins::Standins s_{home_};
    Synchronous handler_;
};

TEST_F(SynchronousNode, FullPushKeepsTheNodesCountsAndSecrets) {
    // The node's database block and route_token must survive the push, while open must change from
    // 0 to 1.
    Put("config/config.json", R"({"database":{"host":"node-db"},"route_token":"node-token","open":0})");
    // The push has no "gone", so the merged list drops it: the pushed list decides which entries
    // exist, and the node's file only supplies counts.
    Put("rule/cc.json", R"([{"key":"k1","count":9},{"key":"gone","count":4}])");
    Put("rule/city.json", R"([{"region_id":"r1","count":2}])");
    Put("rule/province.json", R"([])");
    // In an IP row the hit counter is at position 5 and the index that matches rows is at position
    // 7; here they are 17 and "i1".
    Put("rule/ip_black.json", R"([["1.1.1.1","1.1.1.1","",0,1,17,"ip","i1"]])");
    Put("rule/url_white.json", R"([{"url":"/a","type":"param","param":"x","index":"u1","count":5}])");
    Put("rule/ua_black.json", "[]");
    Put("rule/speed.json", "old");

    Json payload = Json::object();
    payload["global_rule"] = R"({"database":{"host":"master-db"},"open":1})";
    payload["site_rule"] = R"({"s":1})";
    // Neither pushed count may reach the node: k1 keeps its 9 instead of 100, and the unknown key
    // starts at 0 instead of 3.
    payload["recaptcha"] = R"([{"key":"k1","count":100,"ps":"p"},{"key":"new","count":3}])";
    payload["location_cn"] = R"([{"region_id":"r1","count":50}])";
    payload["location_without_cn"] = R"([{"region_id":"r2","count":1}])";
    // Three outcomes in one list: i1 is known and keeps 17 instead of 99, i2 is new and gets 0
    // instead of 7, and the two-element row has no index to match.
    payload["ip_black"] =
        R"([["1.1.1.1","1.1.1.1","",0,1,99,"ip","i1"],["2.2.2.2","2.2.2.2","",0,1,7,"ip","i2"],["short",1]])";
    payload["uri_white"] = R"([{"url":"/a","type":"param","param":"x","index":"u1","count":0}])";
    payload["ua_black"] = R"([{"ua":"bot","index":"a1","count":8}])";
    payload["speed"] = "";  // missing on the master: the node keeps its own

    auto [code, res] = Reply(handler_.SyncAll(payload));
    ASSERT_EQ(code, 0) << res;
    EXPECT_EQ(res, "ok");
    // One notice covers the whole push, however many files it wrote.
    EXPECT_EQ(Notices(), 1u);

    const Json cfg = Read("config/config.json");
    EXPECT_EQ(cfg["database"]["host"], "node-db");
    EXPECT_EQ(cfg["route_token"], "node-token");
    EXPECT_EQ(cfg["open"], 1);
    EXPECT_EQ(Read("config/site.json"), J(R"({"s":1})"));

    const Json cc = Read("rule/cc.json");
    ASSERT_EQ(cc.size(), 2u);
    EXPECT_EQ(cc[0]["count"], 9);  // the node's count, not the master's
    EXPECT_EQ(cc[0]["ps"], "p");
    EXPECT_EQ(cc[1]["key"], "new");
    EXPECT_EQ(cc[1]["count"], 0);
    EXPECT_EQ(Read("rule/city.json")[0]["count"], 2);
    EXPECT_EQ(Read("rule/province.json")[0]["count"], 0);

    const Json ip = Read("rule/ip_black.json");
    ASSERT_EQ(ip.size(), 3u);
    EXPECT_EQ(ip[0][5], 17);
    EXPECT_EQ(ip[1][5], 0);
    EXPECT_EQ(ip[2], J(R"(["short",1])"));  // not an indexed entry: as pushed
    // Here the pushed count is the lower one (0 against 5), so the node's count wins in both
    // directions.
    EXPECT_EQ(Read("rule/url_white.json")[0]["count"], 5);
    EXPECT_EQ(Read("rule/url_white.json")[0]["param"], "x");
    EXPECT_EQ(Read("rule/ua_black.json")[0]["count"], 0);
    EXPECT_EQ(*common::ReadFile(Path("rule/speed.json")), "old");
}

// The cases share one fixture, so files written by the first case are still there at the end, when
// the last checks look for them.
TEST_F(SynchronousNode, FailuresStopTheRunWithoutNotice) {
    struct Case {
        const char* name;
        Json payload;
        const char* want;  // start of the failure text
    } cases[] = {
        // The node's cc.json is damaged: the files before it are written, nothing after, no notice.
        {"node file does not parse",
         Json{{"global_rule", R"({"a":1})"}, {"site_rule", "{}"}, {"recaptcha", "[]"}, {"speed", "{}"}},
         "/www/palisor/nginx/conf.d/waf/rule/cc.json："},
        {"pushed list does not parse", Json{{"ua_white", "{not json"}}, "/www/palisor/nginx/conf.d/waf/rule/ua_white.json："},
        {"member of another kind", Json{{"site_rule", 5}}, "json: cannot unmarshal"},
        {"bad global rule", Json{{"global_rule", "[1]"}}, "解析全局规则配置文件失败："},
    };
    // Valid on the node's side, so the failure of the second case can only come from the pushed
    // text, although both kinds of failure name the file's path.
    Put("rule/ua_white.json", "[]");
    Put("rule/cc.json", "{damaged");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so the check shows that this very call sent nothing.
        const size_t before = Notices();
        auto [code, res] = Reply(handler_.SyncAll(c.payload));
        EXPECT_EQ(code, -1);
        ASSERT_TRUE(res.is_string());
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the text begins with the wanted part; what follows it is left open.
        EXPECT_EQ(res.get<std::string>().rfind(c.want, 0), 0u) << res.get<std::string>();
        EXPECT_EQ(Notices(), before);
    }
    // These come from the first case: the global and site rules are written before cc.json fails,
    // and speed, which comes after it, is never reached.
    EXPECT_TRUE(Exists("config/config.json"));
    EXPECT_TRUE(Exists("config/site.json"));
    EXPECT_FALSE(Exists("rule/speed.json"));
}

// The pushed lists are the truth: a node that lacks a list file gets it, with no counts yet.
TEST_F(SynchronousNode, MissingListFilesAreCreatedFromThePush) {
    Put("config/config.json", R"({"route_token":"t"})");  // the notice carries the node's token
    Json payload = Json::object();
    payload["recaptcha"] = R"([{"key":"k1","count":100}])";
    // Both region members are given, because a push with only one of them writes neither region
    // file.
    payload["location_cn"] = R"([{"region_id":"r1","count":5}])";
    payload["location_without_cn"] = "[]";
    payload["ip_white"] = R"([["1.1.1.1","1.1.1.1","",0,1,9,"ip","w1"]])";
    payload["uri_black"] = R"([{"url":"/x","index":"u1","count":3}])";
    payload["ua_white"] = R"([{"ua":"ok","index":"a1","count":2}])";
    auto [code, res] = Reply(handler_.SyncAll(payload));
    ASSERT_EQ(code, 0) << res;
    // The whole file is compared: with no local entry to take a count from, the pushed 100 becomes
    // 0.
    EXPECT_EQ(Read("rule/cc.json"), J(R"([{"key":"k1","count":0}])"));
    EXPECT_EQ(Read("rule/city.json"), J(R"([{"region_id":"r1","count":0}])"));
    // An empty pushed list still creates the file, holding an empty array.
    EXPECT_EQ(Read("rule/province.json"), Json::array());
    EXPECT_EQ(Read("rule/ip_white.json")[0][5], 0);
    EXPECT_EQ(Read("rule/url_black.json")[0]["count"], 0);
    EXPECT_EQ(Read("rule/ua_white.json")[0]["count"], 0);
    EXPECT_EQ(Notices(), 1u);
}

TEST_F(SynchronousNode, EmptyPayloadAndOneSidedRegionWriteNothing) {
    Put("config/config.json", R"({"route_token":"t"})");  // the notice carries the node's token
    // A null payload and one with half of the region pair are both accepted as "ok", not treated
    // as errors.
    for (const Json& payload : {Json(nullptr), Json{{"location_cn", R"([{"region_id":"r"}])"}}}) {
        auto [code, res] = Reply(handler_.SyncAll(payload));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(res, "ok");
    }
    EXPECT_FALSE(Exists("rule/city.json"));
    // One notice from each of the two calls: the engine is told even when no list was written.
    EXPECT_EQ(Notices(), 2u);
}

TEST_F(SynchronousNode, SingleFileActions) {
    Put("rule/ip_white.json", R"([["1.1.1.1","1.1.1.1","",0,1,3,"ip","w"]])");
    Put("rule/cc.json", "[]");
    // The pushed row has count 0 and the same index "w", so the node's 3 must remain.
    EXPECT_EQ(Reply(handler_.SyncIpWhite(Json{{"txt", R"([["1.1.1.1","1.1.1.1","",0,1,0,"ip","w"]])"}})).first, 0);
    EXPECT_EQ(Read("rule/ip_white.json")[0][5], 3);
    // The customize text is stored as it comes, so an empty text makes an empty file. The
    // recaptcha list has to be parsed for the merge, so the same empty text fails there.
    EXPECT_EQ(Reply(handler_.SyncCustomize(Json{{"txt", ""}})).first, 0);
    EXPECT_EQ(*common::ReadFile(Path("rule/customize.json")), "");
    EXPECT_EQ(Reply(handler_.SyncRecaptcha(Json{{"txt", ""}})).first, -1);
    auto [code, res] = Reply(handler_.SyncGlobalRule(Json{{"txt", "nope"}}));
    EXPECT_EQ(code, -1);
    // The single action puts its own lead before the parse failure that the full push reports by
    // itself.
    EXPECT_EQ(res.get<std::string>().rfind("写入全局规则配置文件失败：解析全局规则配置文件失败：", 0), 0u) << res;
    EXPECT_EQ(receivers::IpList("grey", "[]").Error(), "无效的参数typ：grey");
}

TEST_F(SynchronousNode, SummaryHitCountsEveryKind) {
    // The day files carry today's date in local time, so the name is built here the same way, with
    // zero padding, as in 2024-03-07.
    const pub::CivilTime now = pub::TimeZone::Local().ToCivil(clock::Unix());
    char today[16];
    std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.year, now.month, now.day);
    // Entries with the same key are added up: 3 + 4 gives 7.
    Put("rule/cc.json", R"([{"key":"k","count":3},{"key":"k","count":4}])");
    // City and province hits share one "location" sum, so region r gets 1 + 2 = 3.
    Put("rule/city.json", R"([{"region_id":"r","count":1}])");
    Put("rule/province.json", R"([{"region_id":"r","count":2}])");
    Put("rule/customize_count.json", R"({"12":5})");
    // The second row has text where the counter belongs, so it is left out of the result instead
    // of failing the summary.
    Put("rule/ip_black.json", R"([["a","a","",0,1,6,"ip","i"],["a","a","",0,1,"x","ip","j"]])");
    Put("rule/url_black.json", R"([{"index":"u","count":2}])");
    // The count files may have blanks or a line end around the number, as here and in the request
    // file below.
    Put("data/speed_total/s1/hit.json", "12\n");
    Put(std::string("data/speed_total/s1/hit/") + today + ".json", "2");
    Put(std::string("data/speed_total/s1/request/") + today + ".json", " 5 ");
    // An entry that is not a folder is still reported, with zero in every field.
    Put("data/speed_total/s2", "a file, not a folder");
    Put("data/replace_total/site/count/r1", "7\n");
    // Text that is not a number drops this one rule and leaves r1 untouched.
    Put("data/replace_total/site/count/bad", "seven");

    const Json r = SummaryHitResult();
    EXPECT_EQ(r["recaptcha"], J(R"({"k":7})"));
    EXPECT_EQ(r["location"], J(R"({"r":3})"));
    EXPECT_EQ(r["customize"], J(R"({"12":5})"));
    EXPECT_EQ(r["ip_black"], J(R"({"i":6})"));
    // With no file for a kind, its member is an empty object.
    EXPECT_EQ(r["ip_white"], Json::object());
    EXPECT_EQ(r["uri_black"], J(R"({"u":2})"));
    EXPECT_EQ(r["speed"]["s1"], J(R"({"hit":12,"req":12,"today_hit":2,"today_req":5})"));
    EXPECT_EQ(r["speed"]["s2"], J(R"({"hit":0,"req":0,"today_hit":0,"today_req":0})"));
    EXPECT_EQ(r["replacement"], J(R"({"r1":7})"));
}

}  // namespace
}  // namespace pl::cluster_core
