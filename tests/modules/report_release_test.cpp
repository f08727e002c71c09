// Address release against the engine and socket stand-ins, the master's pushes, the CC events,
// the rule-hit log and the hit kinds the engine records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "modules/stats_fixture.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "tools/statseed/drop_list.h"

namespace pl::modules {
namespace {

using pl::testing::JsonOf;
using pl::testing::LocalUnix;
using pl::testing::ReadText;
using pl::testing::WriteText;
using statseed::Block;

// The engine's absolute paths. Tests open them through home.Root(), which maps them into the
// temporary home. Despite its .json name this log is plain text, one hit per line, with fields
// split by '|'.
constexpr const char* kHitLog = "/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json";
// A single JSON object with one boolean per hit kind. The tests compare its bytes, so key order
// and the lack of spaces count.
constexpr const char* kHitTypes = "/www/palisor/nginx/conf.d/waf/rule/rule_hit_list.json";

// A release touches three places, and the helpers here let a test check each one: the engine's
// HTTP calls, the commands on its socket, and the blocking_ip rows.
class ReleaseTest : public pl::testing::EngineStatsTest {
protected:
    // Ordered by id, so index 0 is the row added first. A failed query gives an empty Json, which
    // matches no expected array of rows.
    Json Status() {
        auto r = conn_->Query("SELECT id, block_status FROM blocking_ip ORDER BY id");
        return r.ok() ? *r : Json();
    }
    // Keeps the recorded order and drops the HTTP calls, so comparing the whole vector also proves
    // that no extra command was sent.
    std::vector<std::string> SocketCommands() {
        std::vector<std::string> out;
        for (const auto& a : engine().Actions())
            if (a.channel == "socket") out.push_back(a.action);
        return out;
    }
    void NoSocket() {
        standins.reset();
        standins::EngineStandin::Options o;
        o.socket_path = home.Root("/elsewhere.sock");
        standins = std::make_unique<standins::Standins>(home, o);
    }
};

TEST_F(ReleaseTest, UnsetIpChecksTheEngineListThenLiftsTheBlockEverywhere) {
    // A zero id and an empty address are each refused before the engine's list matters.
    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":0,"ip":"1.2.3.4"})").res, "参数错误");
    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":5,"ip":""})").res, "参数错误");
    // The engine lists nothing ("{}").
    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":5,"ip":"1.2.3.4"})").res, "该ip不在封锁列表中");

    // Two rows share one address on purpose: the release must change only the row whose id is
    // passed, as the status check further down shows.
    const int64_t a = AddBlock(Block{.time = 1, .ip = "1.2.3.4"});
    AddBlock(Block{.time = 2, .ip = "1.2.3.4"});
    engine().SetReply("/get_plwaf_drop_ip", {200, R"(["1.2.3.4","2001:db8::9"])"});
    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":5,"ip":"5.6.7.8"})").res, "该ip不在封锁列表中");

    auto ok = Call("Report", "UnsetIp", JsonOf(R"({"ip":"1.2.3.4","id":)" + std::to_string(a) + "}"));
    EXPECT_EQ(ok.res, "解封成功");
    // Exactly one removal, so none of the refused calls above reached this step.
    ASSERT_EQ(engine().Actions("http", "/remove_plwaf_drop_ip").size(), 1u);
    EXPECT_EQ(engine().Actions("http", "/remove_plwaf_drop_ip")[0].target, "/remove_plwaf_drop_ip?ip=1.2.3.4");
    EXPECT_EQ(engine().Actions("http", "/remove_plwaf_drop_ip")[0].token, "tok");
    EXPECT_EQ(SocketCommands(), std::vector<std::string>{"113!1.2.3.4"});
    // Row 2 stays at 1 although it holds the same address, because the update goes by id.
    EXPECT_EQ(Status(), JsonOf(R"([{"id":1,"block_status":0},{"id":2,"block_status":1}])"));
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"解封IP【1.2.3.4】成功"})"));

    // The engine refuses: its message, and a failure row.
    engine().SetReply("/remove_plwaf_drop_ip", {200, R"({"status":false,"msg":"busy"})"});
    // The engine's own msg becomes the reply, in place of a general failure text.
    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":2,"ip":"1.2.3.4"})").res, "busy");
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"解封IP【1.2.3.4】失败"})"));
    engine().SetReply("/get_plwaf_drop_ip", {200, "<html>"});
    // A list that is not JSON is an error of its own: the code is -1 and the text differs from the
    // plain "解封失败" given when the engine cannot be reached.
    auto bad = Call("Report", "UnsetIp", R"({"id":2,"ip":"1.2.3.4"})");
    EXPECT_EQ(bad.code, -1);
    EXPECT_NE(bad.res, "解封失败");
}

// The steps run in a fixed order: engine list, then socket filter, then database row. Each failure
// message names the steps already done, because they are not rolled back.
TEST_F(ReleaseTest, AReleaseThatFailsLateSaysWhatWasDone) {
    const int64_t id = AddBlock(Block{.time = 1, .ip = "1.2.3.4"});
    engine().SetReply("/get_plwaf_drop_ip", {200, R"(["1.2.3.4"])"});
    const Json body = JsonOf(R"({"ip":"1.2.3.4","id":)" + std::to_string(id) + "}");

    // The database step fails after the engine and the socket let the address go.
    ASSERT_TRUE(conn_->Exec("RENAME TABLE blocking_ip TO blocking_ip_away").ok());
    auto db = Call("Report", "UnsetIp", body);
    EXPECT_EQ(db.code, -1);
    // rfind with position 0 is a "starts with" test. The database's own error text follows the
    // prefix and is left open.
    EXPECT_EQ(db.res.get<std::string>().rfind("解封失败：已从WAF封锁列表和IP过滤器移除，但更新封锁记录失败：", 0), 0u) << db.res;
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":6,"content":"解封IP【1.2.3.4】失败"})"));
    // The table must be back before the next part, since Status() reads it.
    ASSERT_TRUE(conn_->Exec("RENAME TABLE blocking_ip_away TO blocking_ip").ok());

    // The socket is not there.
    NoSocket();
    engine().SetReply("/get_plwaf_drop_ip", {200, R"(["1.2.3.4"])"});
    auto sock = Call("Report", "UnsetIp", body);
    EXPECT_EQ(sock.res, "解封失败：已从WAF封锁列表移除，但从IP过滤器移除失败");
    // The row is still 1: the earlier attempt failed at the update itself, and this one stopped
    // before it.
    EXPECT_EQ(Status()[0]["block_status"], 1);
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"解封IP【1.2.3.4】失败"})"));
    // Releasing everything follows the same order, so a missing socket again leaves the rows
    // untouched after the engine's list was emptied.
    auto all = Call("Report", "UnsetAllIp");
    EXPECT_EQ(all.res, "解封失败：已清空WAF封锁列表，但清空IP过滤器失败");
    EXPECT_EQ(Status()[0]["block_status"], 1);

    // The engine does not answer at all.
    setenv("PALISOR_ENGINE_URL", "http://127.0.0.1:1", 1);
    // Nothing was released here, so the message is the bare failure text with no list of finished
    // steps.
    EXPECT_EQ(Call("Report", "UnsetIp", body).res, "解封失败");
    EXPECT_EQ(Call("Report", "UnsetAllIp").res, "解封失败");
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"解封所有IP失败"})"));
}

// A local run's stand-in holds the addresses the seeder blocked, so the panel can release them.
TEST_F(ReleaseTest, TheStandinReleasesWhatTheSeederBlocked) {
    const std::string drops = home.Root("/drop-ips.json");
    standins.reset();
    standins::EngineStandin::Options o;
    o.drop_list = drops;
    standins = std::make_unique<standins::Standins>(home, o);
    const int64_t now = clock::Unix();
    // Each entry is an address with the time its block ends. The third ended one second ago, so it
    // counts as no longer blocked.
    ASSERT_FALSE(statseed::AddDropped(drops, {{"1.2.3.4", now + 600}, {"5.6.7.8", now + 600}, {"9.9.9.9", now - 1}}, now));
    // The row agrees with the drop list: it starts at now - 60 and lasts 660 seconds, so it ends
    // at now + 600.
    const int64_t id = AddBlock(Block{.time = now - 60, .ip = "1.2.3.4", .blocking_time = 660});

    EXPECT_EQ(Call("Report", "UnsetIp", R"({"id":5,"ip":"9.9.9.9"})").res, "该ip不在封锁列表中");  // its block ended
    EXPECT_EQ(Call("Report", "UnsetIp", JsonOf(R"({"ip":"1.2.3.4","id":)" + std::to_string(id) + "}")).res, "解封成功");
    EXPECT_EQ(statseed::DroppedAt(drops, now), std::vector<std::string>{"5.6.7.8"});
    EXPECT_EQ(Call("Report", "UnsetAllIp").res, "ok");
    EXPECT_EQ(statseed::DroppedAt(drops, now), std::vector<std::string>{});
}

TEST_F(ReleaseTest, UnsetAllIpEmptiesBothSetsAndEveryRow) {
    AddBlock(Block{.time = 1, .ip = "1.1.1.1"});
    AddBlock(Block{.time = 2, .ip = "2.2.2.2"});
    auto r = Call("Report", "UnsetAllIp");
    EXPECT_EQ(r.res, "ok");
    // IPv4 and IPv6 addresses sit in separate filter sets, so emptying them takes two commands, in
    // this order.
    EXPECT_EQ(SocketCommands(), (std::vector<std::string>{"109!pl_ip_filter", "109!pl_ip_filter_v6"}));
    EXPECT_EQ(Status(), JsonOf(R"([{"id":1,"block_status":0},{"id":2,"block_status":0}])"));
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"解封所有IP成功"})"));

    engine().SetReply("/clean_plwaf_drop_ip", {200, R"({"status":false,"msg":"no"})"});
    EXPECT_EQ(Call("Report", "UnsetAllIp").res, "no");
    engine().SetReply("/clean_plwaf_drop_ip", {200, "oops"});
    auto bad = Call("Report", "UnsetAllIp");
    EXPECT_EQ(bad.code, -1);
    EXPECT_NE(bad.res, "解封失败");
}

TEST_F(ReleaseTest, AMasterPushesReleasesAndHitKindsToItsNodes) {
    WriteText(home.Home("data/.cluster-state"), "1");
    ASSERT_FALSE(common::MkdirAll(home.Root("/www/palisor/nginx/conf.d/waf/rule")));
    ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_nodes.sql"));
    // Both nodes have status 1, but only n1 gets the cache key set next, so only n1 is pushed to.
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('n1', 1, 0), ('n2', 1, 0)").ok());
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "n1", Json::object(), 120));
    auto bus = cluster_core::UseRecordingClusterUpper();
    // Every push is answered with success, so no action here sees a failing node.
    bus->SetResponder([](const cluster_core::RecordedPush&) { return cluster_core::Answer::Ok(); });

    const int64_t id = AddBlock(Block{.time = 1, .ip = "1.2.3.4"});
    engine().SetReply("/get_plwaf_drop_ip", {200, R"(["1.2.3.4"])"});
    EXPECT_EQ(Call("Report", "UnsetIp", JsonOf(R"({"ip":"1.2.3.4","id":)" + std::to_string(id) + "}")).res, "解封成功");
    EXPECT_EQ(Call("Report", "UnsetAllIp").res, "ok");
    EXPECT_EQ(Call("Report", "SetHitType", R"({"IP白名单":true})").res, "设置成功");

    auto pushes = bus->Pushes();
    // Three actions times one reachable node. Pushing to n2 as well would give six.
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[0].sid, "n1");
    EXPECT_EQ(pushes[0].uri, "Report/UnsetIp");
    EXPECT_EQ(pushes[0].data, JsonOf(R"({"ip":"1.2.3.4"})"));  // the node releases by address
    EXPECT_TRUE(pushes[0].wants_result);
    EXPECT_EQ(pushes[1].uri, "Report/UnsetAllIp");
    EXPECT_TRUE(pushes[1].data.is_null());
    EXPECT_EQ(pushes[2].uri, "Report/SetHitType");
    // The request named one kind, yet the push carries the filled-in set, with the kinds left out
    // sent as false.
    EXPECT_EQ(pushes[2].data["IP白名单"], true);
    EXPECT_EQ(pushes[2].data["URI黑名单"], false);
}

// An event is a cc_log row, and its addresses are cc_ip_log rows that point to it by cc_id.
class CcTest : public pl::testing::StatsTest {
protected:
    // Returns the new row's id for use with Addr(), or 0 if the insert failed. It uses EXPECT
    // because gtest's ASSERT macros work only in functions returning void.
    int64_t Event(const std::string& site, const std::string& uri, int64_t at) {
        Json row = Json::object();
        row["servername"] = site;
        row["uri"] = uri;
        row["host"] = site;
        row["create_time"] = at;
        row["update_time"] = at + 60;
        row["status"] = 0;
        auto id = pub::S("cc_log").Insert(row);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        return id.ok() ? *id : 0;
    }
    void Addr(int64_t cc_id, const std::string& ip, int64_t at) {
        Json row = Json::object();
        row["cc_id"] = cc_id;
        row["ip"] = ip;
        row["request"] = 10;
        row["create_time"] = at;
        ASSERT_TRUE(pub::S("cc_ip_log").Insert(row).ok());
    }
    static std::vector<std::string> Sites(const Json& page) {
        std::vector<std::string> out;
        for (const auto& e : page["list"]) out.push_back(e["servername"].get<std::string>());
        return out;
    }
};

TEST_F(CcTest, EventsMatchByTheirOwnFieldsOrTheirAddresses) {
    const int64_t today = LocalUnix(2024, 5, 1, 9), yesterday = LocalUnix(2024, 4, 30, 9);
    const int64_t e1 = Event("a.com", "/login", today);
    // The uri holds "10.0" while this event's address does not. The next event is the reverse, so
    // one keyword tests both ways of matching.
    const int64_t e2 = Event("b.com", "/10.0.x", today + 60);
    const int64_t e3 = Event("c.com", "/", yesterday);
    Addr(e1, "1.1.1.1", today);
    Addr(e1, "1.1.1.2", today);
    Addr(e2, "2.2.2.2", today);
    Addr(e3, "10.0.0.5", yesterday);

    auto all = Call("Report", "CcList", R"({})");
    ASSERT_EQ(all.code, 0) << all.res;
    // Newest first by time, not by insertion: b.com is 60 seconds after a.com, and c.com is a day
    // older.
    EXPECT_EQ(Sites(all.res), (std::vector<std::string>{"b.com", "a.com", "c.com"}));
    EXPECT_EQ(all.res["list"][1]["ip_list"].size(), 2u);
    EXPECT_EQ(all.res["list"][1]["ip_list"][0]["ip"], "1.1.1.1");
    EXPECT_EQ(all.res["total"], 3);

    EXPECT_EQ(Sites(Call("Report", "CcList", R"({"keyword":"10.0"})").res), (std::vector<std::string>{"b.com", "c.com"}));
    // The keyword and the day narrow the result together: c.com matches "10.0" but belongs to
    // yesterday.
    EXPECT_EQ(Sites(Call("Report", "CcList", R"({"keyword":"10.0","query_data":"today"})").res),
              std::vector<std::string>{"b.com"});
    // Part of an address is enough, and an event with two matching addresses is listed once.
    EXPECT_EQ(Sites(Call("Report", "CcList", R"({"keyword":"1.1.1"})").res), std::vector<std::string>{"a.com"});
    EXPECT_EQ(Sites(Call("Report", "CcList", R"({"query_data":"yesterday"})").res), std::vector<std::string>{"c.com"});
    // Three events at two a page leave one for page 2, and it still brings its addresses.
    auto page = Call("Report", "CcList", R"({"p":2,"p_size":2})");
    EXPECT_EQ(Sites(page.res), std::vector<std::string>{"c.com"});
    EXPECT_EQ(page.res["list"][0]["ip_list"][0]["ip"], "10.0.0.5");
    EXPECT_EQ(Call("Report", "CcList", R"({"p":"x"})").code, -1);

    // Clearing ignores the keyword and takes the addresses along.
    EXPECT_EQ(Call("Report", "CcList", R"({"clear":1,"keyword":"zzz"})").res, "清空成功");
    EXPECT_EQ(pub::S("cc_log").Count().value(), 0);
    EXPECT_EQ(pub::S("cc_ip_log").Count().value(), 0);
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"CC事件清空成功"})"));
}

class HitTest : public pl::testing::EngineStatsTest {
protected:
    // The base SetUp runs first because it prepares the home. The rule folder is then added for
    // the hit-kind file.
    void SetUp() override {
        EngineStatsTest::SetUp();
        ASSERT_FALSE(common::MkdirAll(home.Root("/www/palisor/nginx/conf.d/waf/rule")));
    }
};

TEST_F(HitTest, RuleHitListReadsFullAndShortLines) {
    // A log that does not exist yet reads as an empty list, not as an error.
    EXPECT_EQ(Call("Report", "GetRuleHitList").res, JsonOf(R"({"list":[],"total":0})"));
    // The lines have 12, 11, 13, 8 and 12 fields. The 8-field line is dropped, and only a line of
    // exactly 12 fields keeps its country, province and city.
    WriteText(home.Root(kHitLog),
              "拦截|/admin|1714550000|a.b|/admin|后台|4|备注|1.1.1.1|中国|广东|深圳\n"
              "放行|k|1714550100|c.d|/x|白名单|1|ps|2.2.2.2|中国|北京\n"
              "仅记录|k|1714550200|e.f|/y|观察|11|ps|3.3.3.3|a|b|c|d\n"
              "拦截|k|1714550300|g.h|/z|r|2|ps\n"
              "拦截|k|abc|i.j|/w|r|2|ps|4.4.4.4|||\n");
    auto all = Call("Report", "GetRuleHitList");
    ASSERT_EQ(all.res["total"], 4);
    const Json& list = all.res["list"];
    // The latest time comes first. This line has 13 fields, so its region is blank, and
    // server_name_ is the site name with dots turned into underscores.
    EXPECT_EQ(list[0], JsonOf(R"({"status":"仅记录","key":"k","timestimp":1714550200,"server_name":"e.f",
        "server_name_":"e_f","uri":"/y","rule_name":"观察","rule_type":"11","rule_ps":"ps","ip":"3.3.3.3",
        "ip_country":"","ip_province":"","ip_city":""})"));
    EXPECT_EQ(list[1]["ip_country"], "");
    EXPECT_EQ(list[2]["ip_city"], "深圳");
    // The time "abc" reads as 0, which puts this hit last although it is the last line of the log.
    EXPECT_EQ(list[3]["timestimp"], 0);
    EXPECT_EQ(list[3]["server_name"], "i.j");

    struct Case {
        const char* body;
        std::vector<std::string> sites;
        // Counts all matches before paging: page 2 with 3 a page shows one row but still reports
        // 4. A page and size of 0 fall back to values that show all four. The keyword is
        // case-sensitive and also searches the underscore form of the site name.
        int64_t total;
    } cases[] = {
        {R"({"filter":"放行"})", {"c.d"}, 1},
        {R"({"keyword":"a_b"})", {"a.b"}, 1},
        {R"({"keyword":"ADMIN"})", {}, 0},
        {R"({"keyword":"中国"})", {"a.b"}, 1},  // an 11-field line keeps no region
        {R"({"p":2,"p_size":3})", {"i.j"}, 4},
        {R"({"p":0,"p_size":0})", {"e.f", "c.d", "a.b", "i.j"}, 4},
    };
    for (const auto& c : cases) {
        auto r = Call("Report", "GetRuleHitList", c.body);
        std::vector<std::string> sites;
        for (const auto& row : r.res["list"]) sites.push_back(row["server_name"].get<std::string>());
        EXPECT_EQ(sites, c.sites) << c.body;
        EXPECT_EQ(r.res["total"], c.total) << c.body;
    }

    EXPECT_EQ(Call("Report", "DeleteRuleHitList").res, "清空成功");
    EXPECT_FALSE(common::PathExists(home.Root(kHitLog)));
    EXPECT_EQ(engine().Actions("http", "/clean_plwaf_logs").size(), 1u);
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":7,"content":"清空规则命中日志成功"})"));
    // With the log already gone, a second clear still reports success but adds no operation row.
    const size_t rows = OptRows().size();
    EXPECT_EQ(Call("Report", "DeleteRuleHitList").res, "清空成功");
    EXPECT_EQ(OptRows().size(), rows);
}

TEST_F(HitTest, HitKindsDefaultAndChoice) {
    auto def = Call("Report", "GetRuleHitTypeList");
    ASSERT_EQ(def.code, 0) << def.res;
    EXPECT_EQ(def.res["人机验证"], false);
    EXPECT_EQ(def.res["内容替换"], false);
    EXPECT_EQ(def.res["云端恶意IP库"], true);
    // Reading the kinds for the first time also writes the defaults to disk.
    EXPECT_EQ(ReadText(home.Root(kHitTypes)),
              R"({"IP白名单":true,"IP黑名单":true,"URI白名单":true,"URI黑名单":true,"UA白名单":true,"UA黑名单":true,)"
              R"("自定义拦截":true,"自定义CC防御":true,"地区限制":true,"云端恶意IP库":true,"人机验证":false,"内容替换":false})");

    // A choice replaces the whole set instead of merging into it: the kinds not named were true by
    // default and become false.
    EXPECT_EQ(Call("Report", "SetHitType", R"({"IP白名单":true})").res, "设置成功");
    EXPECT_EQ(ReadText(home.Root(kHitTypes)),
              R"({"IP白名单":true,"IP黑名单":false,"URI白名单":false,"URI黑名单":false,"UA白名单":false,"UA黑名单":false,)"
              R"("自定义拦截":false,"自定义CC防御":false,"地区限制":false,"云端恶意IP库":false,"人机验证":false,"内容替换":false})");
    // One reload call in all, so writing the defaults earlier did not notify the engine.
    ASSERT_EQ(engine().Actions("http", "/updateinfo").size(), 1u);
    EXPECT_EQ(engine().Actions("http", "/updateinfo")[0].target, "/updateinfo?types=rule");
    EXPECT_EQ(Call("Report", "GetRuleHitTypeList").res["IP黑名单"], false);

    EXPECT_EQ(Call("Report", "SetHitType", R"({"IP白名单":"yes"})").code, -1);
    // A file that exists but does not parse is reported as an error. Defaults are used only when
    // there is no file.
    WriteText(home.Root(kHitTypes), "{broken");
    EXPECT_EQ(Call("Report", "GetRuleHitTypeList").code, -1);
}

}  // namespace
}  // namespace pl::modules
