// Cache acceleration: the two files every change writes, the site figures and the clearing of
// caches and counters.
#include "modules/speed.h"

#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "modules/rule_module_fixture.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/modules/synchronous.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/convert.h"
#include "support/manual_clock.h"

namespace pl::modules {
namespace {

// Exercises the cache-acceleration routes by calling them in process and checking the reply text,
// the two rule files, the operation log and the requests sent to the engine. A change is made
// through Do, then read back twice: through Show, the per-site list, and through Map, the form
// keyed by site. A manual clock moves only when a test ticks it, so timestamps can be compared
// exactly. The clearing tests plant cache and counter files on disk and check which ones remain.
// The master tests add a cluster database, where figures come from node rows as well as local
// files and clears are also pushed out.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// Start of the manual clock in Unix seconds. Expected timestamps are written as this value plus
// the number of Tick calls made so far, so adding or removing a Tick in a test shifts them.
constexpr int64_t kT0 = 1700000000;

class SpeedTest : public pl::testing::RuleModuleTest {
protected:
    void SetUp() override {
        RuleModuleTest::SetUp();
        RegisterSpeed();
    }
    // Sends a body written as JSON text and returns the reply's result as a string, so it suits
    // routes that answer with a message. Routes returning lists or objects go through Call
    // instead.
    std::string Do(const std::string& action, const std::string& body) { return Res("Speed", action, J(body)); }
    // Folder of the counters: speed_total holds hit and request figures per site, speed_cache the
    // stored size count. Www below is the folder of the cached pages themselves.
    std::string Data(const std::string& rel) { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/" + rel); }
    std::string Www(const std::string& rel) { return common::HostPath("/www/palisor/wwwroot/" + rel); }
    // An array with the newest site first, so a site's index moves when another is added: A is at
    // 0 until B is created, then at 1.
    Json Show() { return RuleJson("speed_show.json"); }
    // An object keyed by site_id, so lookups here do not depend on the order in which sites were
    // added.
    Json Map() { return RuleJson("speed.json"); }
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }
    // Built with the fixture, before SetUp runs, so the first call of a test is already stamped
    // exactly kT0.
    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(kT0)};
};

TEST_F(SpeedTest, RulesAndTheTwoFiles) {
    // The first AddRules for a site creates its entry with the default rules, and the entry is
    // stored open even though the request says false. The flag acts as a switch only once the
    // entry exists.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":false})"), "添加成功");
    const std::string show = ReadRule("speed_show.json");
    // rfind with position 0 is a prefix test: 0 means the file starts with this text. The text
    // stops right after the opening quote of the first rule's key because the key is generated and
    // cannot be written here. Field order matters, as raw text is compared.
    EXPECT_EQ(show.rfind(R"([{"site_name":"A","site_id":"a","open":true,"empty_cookie":true,"expire":3600,"size":200,"force":[{"obj":"ext","type":"suffix","value":"gif","key":")", 0), 0u) << show;
    EXPECT_NE(show.back(), '\n');
    Json e = Show()[0];
    EXPECT_EQ(e["force"].size(), 8u);
    EXPECT_EQ(e["white"].size(), 7u);
    EXPECT_EQ(e["white"][3]["value"], "POST");
    EXPECT_NE(e["force"][0]["key"], e["force"][1]["key"]);
    // The engine's map: keys in byte order, rules grouped by what they look at.
    const std::string map = ReadRule("speed.json");
    EXPECT_EQ(map.rfind(R"({"a":{"empty_cookie":true,"expire":3600,"force":{"ext":[{"obj":"ext","type":"suffix","value":"gif")", 0), 0u) << map;
    // The seven white rules of the list split into 4 under method and 3 under type, so none is
    // lost in the regrouping.
    EXPECT_EQ(Map()["a"]["white"]["method"].size(), 4u);
    EXPECT_EQ(Map()["a"]["white"]["type"].size(), 3u);

    Tick();
    EXPECT_EQ(Do("AddRules", R"({"site_name":"B","site_id":"b","open":true})"), "新增成功");
    EXPECT_EQ(Show()[0]["site_id"], "b");  // newest first
    // The site id becomes part of file paths, so a parent-directory name is refused before an
    // entry is made.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"X","site_id":"..","open":true})"), "文件路径错误");

    Tick();
    EXPECT_EQ(Do("AddRulesInfo", R"({"site_name":"A","site_id":"a","form":"force","obj":"uri","type":"192.168.1.1","value":"/x<y"})"),
              "修改成功");
    // A new rule goes to the front of its list, ahead of the eight defaults, which is why index 0
    // is the one just added.
    EXPECT_EQ(Show()[1]["force"][0]["type"], "192.168.1.1");
    // The file stores < in its escaped form; parsing gives the plain character back, so only the
    // raw text can show this.
    EXPECT_NE(ReadRule("speed_show.json").find(R"("/x\u003cy")"), std::string::npos);
    const std::string key = Show()[1]["force"][0]["key"];
    EXPECT_EQ(Do("UpdateRules", R"({"site_name":"A","site_id":"a","form":"force","key":")" + key +
                                    R"(","obj":"uri","type":"192.168.1.1","value":"/z"})"),
              "type参数错误");
    Tick();
    EXPECT_EQ(Do("UpdateRules", R"({"site_name":"A","site_id":"a","form":"force","key":")" + key +
                                    R"(","obj":"uri","type":"prefix","value":"/z"})"),
              "修改成功");
    Json replaced = Show()[1]["force"][0];
    EXPECT_EQ(replaced["value"], "/z");
    EXPECT_NE(replaced["key"], key);  // a new key; the old one changes nothing any more
    Tick();
    EXPECT_EQ(Do("UpdateRules", R"({"site_name":"A","site_id":"a","form":"force","key":")" + key +
                                    R"(","obj":"uri","type":"prefix","value":"/q"})"),
              "修改成功");
    // An update whose key matches no rule still answers success and still stamps the site: four
    // ticks have passed, hence kT0 + 4, while the value stays /z. A keeps index 1 although its
    // stamp is now later than B's, so the list is not ordered by timestamp.
    EXPECT_EQ(Show()[1]["timestamp"], kT0 + 4);
    EXPECT_EQ(Show()[1]["force"][0]["value"], "/z");

    for (const auto& [body, reply] : std::vector<std::pair<std::string, std::string>>{
             {R"({"site_name":"A","site_id":"a","form":"other","type":"=","value":"v"})", "form参数错误"},
             {R"({"site_name":"A","site_id":"a","form":"white","type":"","value":"v"})", "数据不能为空"},
             {R"({"site_name":"A","site_id":"a","form":"white","type":"like","value":"v"})", "type参数错误"}})
        EXPECT_EQ(Do("AddRulesInfo", body), reply) << body;

    // Deleting every rule of a list: null in the list file, {} in the map.
    Json keys = Json::array();
    // Kept in a named variable because Show returns a temporary. Looping directly over an element
    // of it would leave the loop reading a destroyed object.
    const Json before_delete = Show();
    for (const auto& r : before_delete[1]["force"]) keys.push_back(r["key"]);
    Json del = J(R"({"site_name":"A","site_id":"a","form":"force"})");
    del["key"] = keys;
    EXPECT_EQ(Res("Speed", "DelRules", del), "删除成功");
    EXPECT_TRUE(Show()[1]["force"].is_null());
    EXPECT_EQ(Map()["a"]["force"], Json::object());
    // The reply wraps the requested list in an outer array, so an emptied list reads [null], a
    // filled one is found at index 0, and an unknown form gives an empty outer array.
    EXPECT_EQ(Call("Speed", "GetRulesInfo", J(R"({"site_name":"A","site_id":"a","form":"force"})"))["res"], J("[null]"));
    EXPECT_EQ(Call("Speed", "GetRulesInfo", J(R"({"site_name":"A","site_id":"a","form":"white"})"))["res"][0].size(), 7u);
    EXPECT_EQ(Call("Speed", "GetRulesInfo", J(R"({"site_name":"A","site_id":"a","form":"x"})"))["res"], Json::array());

    EXPECT_EQ(Do("OpenRuleStatus", R"({"site_name":"A","site_id":"a","open":false})"), "修改成功");
    EXPECT_EQ(Map()["a"]["open"], false);
    EXPECT_EQ(Do("UpdateSite", R"({"site_name":"A","site_id":"a","expire":60,"size":5})"), "修改成功");
    EXPECT_EQ(Map()["a"]["expire"], 60);
    EXPECT_EQ(Do("UpdateSite", R"({"site_name":"A","site_id":"a","expire":"60","size":5})").empty(), false);

    Json logs = OptLogs();
    // One row each for the two AddRules calls, the added rule, the two accepted UpdateRules calls
    // (the one with the stale key included), the deletion and UpdateSite. Refused requests and
    // OpenRuleStatus add no row.
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(logs[0], J(R"([19,"网站 [A] 关闭加速成功"])"));
    EXPECT_EQ(logs[1], J(R"([19,"网站[B]开启加速"])"));
    EXPECT_EQ(logs[2], J(R"([19,"添加网站[A] 缓存规则 规则:  URI  /x<y"])"));
    EXPECT_EQ(logs[3], J(R"([19,"网站[A] 加速规则变更  缓存规则 修改: URI 前缀 /z  "])"));
    EXPECT_EQ(logs[5][1].get<std::string>().rfind("删除网站[A] 缓存规则 规则:  [URI 前缀 /z 扩展 后缀 gif ", 0), 0u) << logs[5];
    EXPECT_EQ(logs[6], J(R"([19,"修改网站[A] 加速配置过期时间为60 秒, 单条缓存大小为 5 MB "])"));
}

// Expiry and size out of their sense, and the edits of a site that has no entry, are refused
// with both files and the log as they were.
TEST_F(SpeedTest, OutOfRangeValuesAndUnknownSitesAreRefused) {
    ASSERT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":true})"), "添加成功");
    // Taken after the one valid change, so any write by a refused request shows up as a difference
    // at the end.
    const std::string show = ReadRule("speed_show.json"), map = ReadRule("speed.json");
    const size_t logs = OptLogs().size();
    const std::string expire = "过期时间应为1到31536000秒", size = "单条缓存大小应为1到102400MB", none = "该网站未开启过加速，请先开启加速";
    // Each row breaks one thing only: expire is tested with a valid size of 5, and size with a
    // valid expire of 60. The limits are approached from outside here (0 and 31536001) and
    // accepted at the end (31536000, which is 365 days, and 102400). 1e300 does not fit an integer
    // at all, so it is refused with a type message instead of the range message.
    struct Case {
        const char* action;
        std::string body, reply;
    } cases[] = {
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":-1,"size":5})", expire},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":0,"size":5})", expire},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":31536001,"size":5})", expire},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":9223372036854775807,"size":5})", expire},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":60,"size":-1})", size},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":60,"size":9223372036854775807})", size},
        {"UpdateSite", R"({"site_name":"A","site_id":"a","expire":60,"size":1e300})",
         "'size' expected type 'int', got a number out of its range"},
        {"UpdateSite", R"({"site_name":"X","site_id":"x","expire":60,"size":5})", none},
        {"OpenRuleStatus", R"({"site_name":"X","site_id":"x","open":false})", none},
        {"UpdateRules", R"({"site_name":"X","site_id":"x","form":"force","key":"k","obj":"uri","type":"prefix","value":"/z"})", none},
        {"AddRulesInfo", R"({"site_name":"X","site_id":"x","form":"force","obj":"uri","type":"prefix","value":"/z"})", none},
        {"DelRules", R"({"site_name":"X","site_id":"x","form":"force","key":["k"]})", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Do(c.action, c.body), c.reply);
    }
    EXPECT_EQ(ReadRule("speed_show.json"), show);
    EXPECT_EQ(ReadRule("speed.json"), map);
    EXPECT_EQ(OptLogs().size(), logs);
    EXPECT_EQ(Do("UpdateSite", R"({"site_name":"A","site_id":"a","expire":31536000,"size":102400})"), "修改成功");
    EXPECT_EQ(Map()["a"]["size"], 102400);
}

TEST_F(SpeedTest, SwitchingOffEmptiesTheCacheButKeepsTheChallengeFiles) {
    ASSERT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":true})"), "添加成功");
    pl::testing::WriteText(Www("a/page.html"), "x");
    pl::testing::WriteText(Www("a/sub/page.html"), "x");
    pl::testing::WriteText(Www("a/.well-known/acme-challenge/token"), "proof");
    pl::testing::WriteText(Www("b/page.html"), "other site");
    pl::testing::WriteText(Data("speed_total/a/hit.json"), "5");
    pl::testing::WriteText(Data("speed_cache/a/count_size"), "9");
    Tick();
    // The entry exists now, so the same route works as a switch and gives a different reply.
    // Despite the tick before it, the timestamp stays kT0.
    EXPECT_EQ(Do("AddRules", R"({"site_name":"A","site_id":"a","open":false})"), "操作成功");
    EXPECT_EQ(Show()[0]["timestamp"], kT0);  // the switch keeps it
    EXPECT_EQ(Show()[0]["open"], false);
    EXPECT_FALSE(common::PathExists(Www("a/page.html")));
    EXPECT_FALSE(common::PathExists(Www("a/sub")));
    // The challenge file must outlive the clearing even though it lies inside the emptied site
    // folder, so the folder cannot simply be removed as a whole.
    EXPECT_EQ(pl::testing::ReadText(Www("a/.well-known/acme-challenge/token")), "proof");
    EXPECT_TRUE(common::PathExists(Www("b/page.html")));
    EXPECT_FALSE(common::PathExists(Data("speed_total/a")));
    EXPECT_FALSE(common::PathExists(Data("speed_cache/a/count_size")));
    auto calls = EngineCalls();
    // Fatal, because the lines below index into the list. The order is part of the check: the
    // engine is told to drop its hit counters, then its size count, and only then to reload the
    // rules.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "/clear_speed_hit?flags=1&site=a&info=all");
    EXPECT_EQ(calls[2], "/clear_speed_countsize?flags=1&site=a");
    EXPECT_EQ(calls[3], "/updateinfo?types=rule");

    // The clearing of one site's cache keeps them too.
    pl::testing::WriteText(Www("a/again.html"), "x");
    EXPECT_EQ(Do("ClearCache", R"({"site_name":"A","site_id":"a","type":"1"})"), "清空成功");
    EXPECT_FALSE(common::PathExists(Www("a/again.html")));
    EXPECT_TRUE(common::PathExists(Www("a/.well-known/acme-challenge/token")));
}

TEST_F(SpeedTest, ClearingCachesAndCounters) {
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
        bool logged;
    } cases[] = {
        {"ClearCache", R"({"type":"0"})", "清空成功", false},  // nothing to clear
        {"ClearCache", R"({"type":"1","site_name":"","site_id":"a"})", "网站名称或id不能为空", false},
        {"ClearCache", R"({"type":"1","site_name":"A","site_id":"../a"})", "文件路径错误", false},
        {"ClearCache", R"({"type":"2","site_name":"A","site_id":"a"})", "uri不能为空", false},
        {"ClearCache", R"({"type":"2","site_name":"A","site_id":"a","uri":"/x"})", "暂不支持按URI清空缓存", false},
        {"ClearCache", R"({"type":"7","site_name":"A","site_id":"a"})", "type参数错误", false},
        {"ClearCount", R"({"type":"0"})", "清空成功", false},
        {"ClearCount", R"({"type":"1","site_name":"A","site_id":"a"})", "清空全部缓存成功", false},
        {"ClearCount", R"({"type":"3","site_name":"A","site_id":"a"})", "key不能为空", false},
        {"ClearCount", R"({"type":"3","site_name":"A","site_id":"a","key":".."})", "文件路径错误", false},
        {"ClearCount", R"({"type":"2","site_name":"A","site_id":"a"})", "清空成功", false},
        {"ClearCount", R"({"type":"3","site_name":"A","site_id":"a","key":"k"})", "清空命中成功", false},
    };
    // Nothing is on disk yet, so these are refusals or clears that find nothing. Neither kind may
    // leave a log row or reach the engine, even where the reply reports success.
    for (const auto& c : cases) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.body;
    EXPECT_TRUE(OptLogs().empty());
    EXPECT_TRUE(EngineCalls().empty());

    // The first ten characters are the date. It names today's counter file and returns as the info
    // argument of the flags=2 request below.
    const std::string today = pub::GetNowTimeStr().substr(0, 10);
    pl::testing::WriteText(Data("speed_total/a/hit/" + today + ".json"), "3");
    pl::testing::WriteText(Data("speed_total/a/hit/k.json"), "4");
    EXPECT_EQ(Do("ClearCount", R"({"type":"2","site_name":"A","site_id":"a"})"), "清空命中成功");
    EXPECT_EQ(Do("ClearCount", R"({"type":"3","site_name":"A","site_id":"a","key":"k"})"), "清空命中成功");
    EXPECT_FALSE(common::PathExists(Data("speed_total/a/hit/k.json")));
    // The same request got another reply in the table above, when the site had no counters on
    // disk.
    EXPECT_EQ(Do("ClearCount", R"({"type":"1","site_name":"A","site_id":"a"})"), "清空命中成功");
    EXPECT_FALSE(common::PathExists(Data("speed_total/a")));
    // Planted for site b, which no earlier call touched, to show that type 0 is not limited to one
    // site.
    pl::testing::WriteText(Data("speed_cache/b/count_size"), "1");
    EXPECT_EQ(Do("ClearCache", R"({"type":"0"})"), "清空成功");
    EXPECT_FALSE(common::PathExists(Data("speed_cache")));
    // Three requests for four clears: the ClearCount type is passed on as flags, in the order 2,
    // 3, 1, while clearing the whole cache sends none. All four are logged, as the next check
    // shows.
    EXPECT_EQ(EngineCalls(), (std::vector<std::string>{"/clear_speed_hit?flags=2&site=a&info=" + today,
                                                       "/clear_speed_hit?flags=3&site=a&info=k",
                                                       "/clear_speed_hit?flags=1&site=a&info=all"}));
    EXPECT_EQ(OptLogs(), J(R"([[19,"清空网站[A] 今日命中成功"],[19,"清空网站[A] 规则命中成功"],
                             [19,"清空网站[A]命中成功"],[19,"清空全部缓存成功"]])"));
}

class SpeedMasterTest : public SpeedTest {
protected:
    // Makes the fixture run as a master, whose GetList shows the sums of the nodes instead of the
    // local counter files.
    int Role() const override { return 1; }
    void SetUp() override {
        SpeedTest::SetUp();
        // A fatal assertion inside a helper returns only from that helper; the wrapper makes SetUp
        // stop as well, so nothing runs on without a database.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    }
    // Needs conn_, so it can be called only after SetUp. The created value decides the order in
    // ClusterGetList, where the newest site comes first.
    void SiteRow(const std::string& id, const std::string& name, int64_t created) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES (?,?,'{}',?)", false,
                                {Json(id), Json(name), Json(created)})
                        .ok());
    }
};

TEST_F(SpeedMasterTest, FiguresAndPushes) {
    auto bus = cluster_core::UseRecordingClusterUpper();
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('n1', 1, 0)").ok());
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "n1", Json::object(), 120));
    SiteRow("a", "Alpha", 10);
    SiteRow("b", "Beta", 20);
    ASSERT_EQ(Do("AddRules", R"({"site_name":"Alpha","site_id":"a","open":true})"), "添加成功");
    pl::testing::WriteText(Data("speed_total/a/hit.json"), "12");
    pl::testing::WriteText(Data("speed_total/a/total.json"), "7");  // smaller: shown as the hits
    pl::testing::WriteText(common::HostPath("/www/palisor/vhost/site_json/a.json"), R"({"add_time":5})");
    // The last four numbers return below as hit, req, today_hit and today_req. They differ from
    // the 12 and 7 in the local files, so each list reveals which source it read.
    Hit(10, "a", 100, 200, 3, 4);

    // Local figures, newest site first; the site without an entry is a placeholder.
    Json page = Call("Speed", "ClusterGetList", J(R"({"p":1,"p_size":10})"))["res"];
    // Both sites are counted although only a has an entry. With creation times 20 and 10, b comes
    // first and is marked fake.
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["list"][0]["site_id"], "b");
    EXPECT_EQ(page["list"][0]["fake"], true);
    EXPECT_EQ(page["list"][0]["size"], 1024);
    // The total file says 7 but the hits are 12, so req is raised to 12: requests are never shown
    // below hits.
    EXPECT_EQ(page["list"][1]["hit"], J(R"({"hit":12,"req":12,"today_hit":0,"today_req":0})"));
    // On a master the list shows the nodes' sums.
    page = Call("Speed", "GetList", J(R"({"p":1,"p_size":10})"))["res"];
    // GetList orders by the add_time from the site's JSON file, not by the database's creation
    // time. Site b has no such file and counts as 0, so the order is the reverse of the one above.
    EXPECT_EQ(page["list"][0]["site_id"], "a");  // add_time 5 before 0
    EXPECT_EQ(page["list"][0]["addtime"], 5);
    EXPECT_EQ(page["list"][0]["hit"], J(R"({"hit":100,"req":200,"today_hit":3,"today_req":4})"));
    EXPECT_EQ(page["list"][1]["hit"], J(R"({"hit":0,"req":0,"today_hit":0,"today_req":0})"));

    EXPECT_EQ(Do("ClearCount", R"({"type":"1","site_name":"Alpha","site_id":"a"})"), "清空命中成功");
    EXPECT_EQ(bus->Pushes("Speed/ClearCount").size(), 2u);
    bus->Clear();
    // The counters are already gone, yet the clear is still pushed once, since other nodes may
    // hold their own.
    EXPECT_EQ(Do("ClearCount", R"({"type":"1","site_name":"Alpha","site_id":"a"})"), "清空全部缓存成功");
    EXPECT_EQ(bus->Pushes("Speed/ClearCount").size(), 1u);
    EXPECT_EQ(Do("ClearCache", R"({"type":"1","site_name":"Alpha","site_id":"a"})"), "清空成功");
    ASSERT_EQ(bus->Pushes("Speed/ClearCache").size(), 1u);
    Json sent = bus->Pushes("Speed/ClearCache")[0].data;
    // Puts the keys in a fixed order so that the comparison is about content only. The empty uri
    // is expected although the request left it out.
    JsonToMapOrder(sent);
    EXPECT_EQ(sent, J(R"({"site_name":"Alpha","site_id":"a","type":"1","uri":""})"));
}

TEST_F(SpeedMasterTest, TheListAndTheNodeSummaryReadTheSameCounters) {
    SiteRow("a", "Alpha", 10);
    ASSERT_EQ(Do("AddRules", R"({"site_name":"Alpha","site_id":"a","open":true})"), "添加成功");
    const std::string today = pub::GetNowTimeStr().substr(0, 10);
    // The first four fields are raw file contents, the last the figures both readers must produce.
    // The first row has surrounding blanks and line ends, which are dropped. The second has fewer
    // requests than hits, so 7 becomes 12 and 3 becomes 9. In the third, text, a negative number,
    // two numbers and an empty file all count as 0.
    struct Case {
        std::string hit, total, today_hit, today_request;
        Json figures;
    } cases[] = {
        {"12\n", "50\n", " 2 ", "7\r\n", J(R"({"hit":12,"req":50,"today_hit":2,"today_req":7})")},
        {"12", "7", "9", "3", J(R"({"hit":12,"req":12,"today_hit":9,"today_req":9})")},  // never fewer requests than hits
        {"x", "-5", "1 2", "", J(R"({"hit":0,"req":0,"today_hit":0,"today_req":0})")},
    };
    // The same files are overwritten each round, so a figure kept from the previous round would
    // fail the next one, most visibly the zeros of the last row.
    for (const auto& c : cases) {
        pl::testing::WriteText(Data("speed_total/a/hit.json"), c.hit);
        pl::testing::WriteText(Data("speed_total/a/total.json"), c.total);
        pl::testing::WriteText(Data("speed_total/a/request.json"), "999");  // no counter of the engine
        pl::testing::WriteText(Data("speed_total/a/hit/" + today + ".json"), c.today_hit);
        pl::testing::WriteText(Data("speed_total/a/request/" + today + ".json"), c.today_request);
        const Json page = Call("Speed", "ClusterGetList", J(R"({"p":1,"p_size":10})"))["res"];
        ASSERT_EQ(page["list"].size(), 1u);
        EXPECT_EQ(page["list"][0]["hit"], c.figures) << c.hit;
        // The node summary is keyed by site id and must equal the list's figures field by field.
        EXPECT_EQ(cluster_core::SummaryHitResult()["speed"]["a"], c.figures) << c.hit;
    }
}

}  // namespace
}  // namespace pl::modules
