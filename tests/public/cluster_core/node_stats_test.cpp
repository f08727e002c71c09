// The node handlers that read this machine's statistics, block records and engine: Overview,
// Report and System, against a private MariaDB database with the engine's tables and the
// engine's stand-ins, on a manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "core/common/json.h"
#include "modules/stats_fixture.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/node_answer.h"

namespace pl::cluster_core {
namespace {

using pl::testing::JsonOf;
using pl::testing::LocalUnix;
using statseed::Block;
using statseed::DailyIp;
using statseed::Intercept;
using statseed::RequestMinute;

using testing::Answer;
using testing::Of;

// A value compared by content, not by key order.
Json Content(Json v) {
    // The argument is a copy, so reordering it leaves the caller's answer as it was; the window
    // test still checks the key order of its reply directly.
    JsonToMapOrder(v);
    return v;
}

class NodeStats : public pl::testing::EngineStatsTest {
protected:
    // Rows come back in id order, so the tests can address them by the order in which they were
    // added. A failed query gives a null value, which doesn't match an expected list.
    Json BlockStatus() {
        auto r = conn_->Query("SELECT ip, block_status FROM blocking_ip ORDER BY id");
        return r.ok() ? *r : Json();
    }
    // A table name other than "ip_total" goes to ip_intercept. The ASSERT leaves this helper, not
    // the calling test, which runs on with the failure recorded.
    void AddIp(const char* table, DailyIp row) {
        auto r = std::string(table) == "ip_total" ? statseed::InsertIpTotal(*conn_, row)
                                                   : statseed::InsertIpIntercept(*conn_, row);
        ASSERT_TRUE(r.ok()) << r.err().Error();
    }
    Report report_;
    Overview overview_;
    System system_;
};

// ---- Report ----

TEST_F(NodeStats, UnsetIpReleasesTheAddressByItsOwnRows) {
    // The same address is blocked twice with another one in between: a release has to reach both
    // of its rows and skip the middle one.
    AddBlock(Block{.time = 1, .ip = "1.2.3.4"});
    AddBlock(Block{.time = 2, .ip = "5.6.7.8"});
    AddBlock(Block{.time = 3, .ip = "1.2.3.4"});
    EXPECT_EQ(Of(report_.UnsetIp(Json{{"id", 0}, {"ip", ""}})).res, "参数错误");
    // A number where text is expected fails in decoding, before any lookup.
    EXPECT_EQ(Of(report_.UnsetIp(Json{{"ip", 5}})).code, -1);
    // Nothing blocked ("{}"): nothing more is posted.
    EXPECT_EQ(Of(report_.UnsetIp(Json{{"ip", "1.2.3.4"}})).res, "该ip不在封锁列表中");
    // Being absent from the engine's list ends the call early, so no removal may have been sent.
    EXPECT_TRUE(engine().Actions("http", "/remove_plwaf_drop_ip").empty());

    // The master's push carries the address only; its row id would mean another row here.
    engine().SetReply("/get_plwaf_drop_ip", {200, R"(["1.2.3.4"])"});
    // From here the engine lists the address and accepts its removal. Both replies stay set until
    // replaced.
    engine().SetReply("/remove_plwaf_drop_ip", {200, "{}"});
    Answer a = Of(report_.UnsetIp(Json{{"ip", "1.2.3.4"}}));
    EXPECT_EQ(a.res, "解封成功");
    ASSERT_EQ(engine().Actions("http", "/remove_plwaf_drop_ip").size(), 1u);
    // The address travels in the query string, and one socket message for it goes out as well.
    EXPECT_EQ(engine().Actions("http", "/remove_plwaf_drop_ip")[0].target, "/remove_plwaf_drop_ip?ip=1.2.3.4");
    EXPECT_EQ(engine().Actions("socket", "113!1.2.3.4").size(), 1u);
    EXPECT_EQ(BlockStatus(), JsonOf(R"([{"ip":"1.2.3.4","block_status":0},{"ip":"5.6.7.8","block_status":1},
                                        {"ip":"1.2.3.4","block_status":0}])"));

    // The address is still listed, so the call gets as far as the removal; the engine's refusal is
    // then passed on in its own words.
    engine().SetReply("/remove_plwaf_drop_ip", {200, R"({"status":false,"msg":"busy"})"});
    EXPECT_EQ(Of(report_.UnsetIp(Json{{"ip", "1.2.3.4"}})).res, "busy");

    Answer all = Of(report_.UnsetAllIp(nullptr));
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.res, "ok");
    EXPECT_EQ(BlockStatus()[1]["block_status"], 0);
}

TEST_F(NodeStats, UnsetAllIpNeedsOneFilterSet) {
    AddBlock(Block{.time = 1, .ip = "1.2.3.4"});
    // No IP-filter socket: the engine's list is cleared, but neither set could be emptied.
    standins.reset();
    standins::EngineStandin::Options o;
    o.socket_path = home.Root("/elsewhere.sock");
    standins = std::make_unique<standins::Standins>(home, o);
    EXPECT_EQ(Of(report_.UnsetAllIp(nullptr)).res, "解封失败");
    // The row keeps its blocked state, so the table doesn't report a release that failed.
    EXPECT_EQ(BlockStatus()[0]["block_status"], 1);
}

// Live figures per site id: one entry per distinct id, zeros where nothing can be had.
TEST_F(NodeStats, SiteFiguresPerId) {
    SiteSync sync;
    // An empty list is a valid question with an empty object as its answer; an object in place of
    // the list is refused.
    EXPECT_EQ(Of(sync.GetRealTimeData(Json::array())).res, Json::object());
    EXPECT_EQ(Of(sync.GetRealTimeData(Json{{"a", 1}})).code, -1);
    // Three ids with s1 twice give two entries, since the answer is keyed by id.
    Answer a = Of(sync.GetRealTimeData(Json::array({"s1", "s2", "s1"})));
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.res.size(), 2u);
    EXPECT_EQ(Content(a.res["s2"]), JsonOf(R"({"site_id":"s2","access_num":40,"interception_num":0,
                                               "real_time_send":1024,"real_time_recv":512})"));
    // Neither the engine nor the database: zeros, not a failure.
    setenv("PALISOR_ENGINE_URL", "http://127.0.0.1:1", 1);
    // With the table gone and the engine's address pointing at a closed port, both sources fail at
    // once. The entry still has to carry its site_id beside the zeros.
    ASSERT_TRUE(conn_->Exec("DROP TABLE request_total").ok());
    a = Of(sync.GetRealTimeData(Json::array({"s3"})));
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.res["s3"]["access_num"], 0);
    EXPECT_EQ(a.res["s3"]["site_id"], "s3");
}

TEST_F(NodeStats, FileContentStaysInsideTheRequestBodyFolder) {
    // Requests name the path as on a real machine, without the temporary root; the files are
    // written below that root.
    const std::string folder = "/www/palisor/nginx/conf.d/waf/logs/";
    pl::testing::WriteText(home.Root(folder + "2024-05-01/a.log"), "POST body");
    pl::testing::WriteText(home.Root("/www/palisor/nginx/conf.d/waf/config/secret.json"), "secret");
    // The link's own path lies inside the folder while its target lies outside. Comparing path
    // text would let it through, so the link has to be resolved before the check.
    ASSERT_EQ(::symlink(home.Root("/www/palisor/nginx/conf.d/waf/config/secret.json").c_str(),
                        home.Root(folder + "link.log").c_str()),
              0);
    // A path with ".." is fine as long as it ends up inside the folder, as the second case does.
    // The others step outside, name the folder itself, aren't absolute or don't exist.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {folder + "2024-05-01/a.log", "POST body"},
        {folder + "2024-05-01/../2024-05-01/a.log", "POST body"},
        {folder + "../config/secret.json", ""},
        {folder + "link.log", ""},
        {"/www/palisor/nginx/conf.d/waf/config/secret.json", ""},
        {folder + "missing.log", ""},
        {folder, ""},
        {"relative/a.log", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = Of(report_.GetFileContent(Json{{"path", c.path}}));
        // A path outside the folder gets the same answer as a missing file: success with empty
        // text. Just the wrong JSON type, tested after the loop, gives an error code.
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.res, Json({{"post_http_log", c.text}}));
    }
    EXPECT_EQ(Of(report_.GetFileContent(Json{{"path", 1}})).code, -1);
}

TEST_F(NodeStats, RuleHitListKeepsWholeLinesNewestFirst) {
    const std::string log = home.Root("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json");
    pl::testing::WriteText(log, "1|k|100|a.b.c|/|r|t|p|1.1.1.1|CN|GD|SZ\n");
    EXPECT_EQ(Of(report_.SyncGetRuleHitList(nullptr)).res, Json::array());  // one line lists nothing
    // Fields are split at "|", and a line needs at least twelve. k2 has eleven and is dropped,
    // although its time of 300 would have put it first.
    pl::testing::WriteText(log,
                           "1|k1|100|a.b.c|/x|r|t|p|1.1.1.1|CN|GD|SZ\n"
                           "1|k2|300|short|/|r|t|p|2.2.2.2|CN|GD\n"        // eleven fields
                           "1|k3|200|d.e|/y|r|t|p|3.3.3.3|CN|GD|SZ|extra\n"  // thirteen fields
                           "1|k4|x|f|/z|r|t|p|4.4.4.4|US|CA|LA\n");
    Answer a = Of(report_.SyncGetRuleHitList(nullptr));
    // The order follows the third field: k3 with 200, k1 with 100, then k4, whose "x" is read as
    // 0.
    ASSERT_EQ(a.res.size(), 3u);
    EXPECT_EQ(a.res[0]["key"], "k3");
    // The thirteen-field line is kept, but its city stays empty even though "SZ" stands in the
    // twelfth place.
    EXPECT_EQ(a.res[0]["ip_city"], "");
    // Dots in the server name come back as underscores: "d.e" becomes "d_e".
    EXPECT_EQ(a.res[0]["server_name_"], "d_e");
    EXPECT_EQ(a.res[1]["key"], "k1");
    EXPECT_EQ(a.res[1]["server_name_"], "a_b_c");
    EXPECT_EQ(a.res[1]["timestimp"], 100);
    EXPECT_EQ(a.res[2]["timestimp"], 0);
}

// ---- System ----

TEST_F(NodeStats, HistorySumsMinutesOfTheWindow) {
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-04-30", .hour = 23, .minute = 59, .request = 1});
    // The columns hold different numbers from 2 to 8, so a mix-up between two of them would show
    // in the full comparison below.
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 0, .minute = 0, .request = 2,
                            .sec_request = 3, .avg_proxy_time = 4, .sec_send_bytes = 5, .sec_receive_bytes = 6,
                            .err_40x = 7, .err_504 = 8});
    // A second site in the same minute: its 10 requests join the 2 of s1 in one answered minute.
    AddMinute(RequestMinute{.server_name = "s2", .date = "2024-05-01", .hour = 0, .minute = 0, .request = 10});
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 0, .minute = 1, .request = 4});
    // Dates and hours in the table are local time, so the expected seconds are worked out from
    // local midnight.
    const int64_t midnight = LocalUnix(2024, 5, 1);
    struct Case {
        int64_t begin, end;
        std::vector<int64_t> minutes;  // create_time of each answered minute
    } cases[] = {
        {midnight - 60, midnight + 60, {midnight - 60, midnight, midnight + 60}},  // across midnight
        {midnight, midnight, {midnight}},
        {midnight + 1, midnight + 1, {}},
        {0, midnight - 1, {midnight - 60}},
    };
    // Both ends of the window are inclusive and a minute counts by its first second.
    // midnight..midnight therefore finds one, while a window of just midnight + 1 finds none. A
    // begin of 0 is accepted as long as the end is set.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin - midnight) + ".." + std::to_string(c.end - midnight));
        Answer a = Of(system_.History(Json{{"begin_time", c.begin}, {"end_time", c.end}}));
        ASSERT_EQ(a.code, 0) << a.res;
        std::vector<int64_t> got;
        for (const auto& m : a.res) got.push_back(m["create_time"].get<int64_t>());
        EXPECT_EQ(got, c.minutes);
    }
    Answer one = Of(system_.History(Json{{"begin_time", midnight}, {"end_time", midnight}}));
    // total_request is 2 + 10 = 12 over both sites. The other figures come from the s1 row, with
    // upload taken from sec_send_bytes and download from sec_receive_bytes.
    EXPECT_EQ(Content(one.res[0]), JsonOf(R"({"total_request":12,"qps":3,"resource_time":4,"upload":5,"download":6,
        "err_40x":7,"err_499":0,"err_500":0,"err_502":0,"err_503":0,"err_504":8,"create_time":)" +
                                 std::to_string(midnight) + "}"));
    // An end_time of 0 counts as not given, and this is reported before the two times are
    // compared.
    EXPECT_EQ(Of(system_.History(Json{{"begin_time", 0}, {"end_time", 0}})).res, "参数 end_time 不能为空");
    EXPECT_EQ(Of(system_.History(Json{{"begin_time", 9}, {"end_time", 8}})).res, "参数 end_time 小于 参数 begin_time");
    EXPECT_EQ(Of(system_.History(Json{{"end_time", "1"}})).code, -1);
}

TEST_F(NodeStats, IsRunningAsksTheEngine) {
    // Running means a status of true: a reply without the field is treated like false. Text that
    // isn't JSON, or JSON that isn't an object, fails too, with wording left open here.
    const struct {
        const char* reply;
        int64_t code;
        const char* res;  // nullptr: any failure text
    } cases[] = {
        {R"({"status":true,"msg":{}})", 0, "WAF is running"},
        {R"({"status":false})", -1, "get WAF running state failed"},
        {R"({"msg":{}})", -1, "get WAF running state failed"},
        {"<html>", -1, nullptr},
        {"[1]", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        engine().SetReply("/get_global_status", {200, c.reply});
        Answer a = Of(system_.IsRunning(nullptr));
        EXPECT_EQ(a.code, c.code);
        if (c.res) {
            EXPECT_EQ(a.res, c.res);
        }
    }
}

TEST_F(NodeStats, UpdateAndRepairAreRefusedOnAMaster) {
    // This state file is what makes the process count as a master, so it has to exist before the
    // two calls.
    pl::testing::WriteText(home.Home("data/.cluster-state"), "1");
    EXPECT_EQ(Of(system_.Update(nullptr)).res, "主控程序不能通过推送的方式更新版本");
    EXPECT_EQ(Of(system_.Repair(nullptr)).res, "主控程序不能通过推送的方式修复版本");
}

// ---- Overview ----

TEST_F(NodeStats, AllDataOfAWindowAcrossAnHour) {
    // 10:58:30 to 11:00:30: rows of 10:55 to 11:00, fillers for 10:58 to 11:01 where none.
    const int64_t start = LocalUnix(2024, 5, 1, 10, 58, 30), end = LocalUnix(2024, 5, 1, 11, 0, 30);
    // 10:54 is one minute too early and 11:02 too late for the request list, yet both rows count
    // in the day's total further down.
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 10, .minute = 54, .request = 99});
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 10, .minute = 55, .request = 1, .err_502 = 1});
    AddMinute(RequestMinute{.server_name = "s2", .date = "2024-05-01", .hour = 10, .minute = 55, .request = 2});
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 10, .minute = 59, .request = 3});
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 11, .minute = 0, .request = 4});
    AddMinute(RequestMinute{.server_name = "s1", .date = "2024-05-01", .hour = 11, .minute = 2, .request = 5});
    // One address on two sites: 5 + 7 = 12 visits in a single entry. The loopback address is left
    // out of the ranking despite its 100 requests.
    AddIp("ip_total", DailyIp{.date = "2024-05-01", .server_name = "s1", .ip = "1.1.1.1", .request = 5});
    AddIp("ip_total", DailyIp{.date = "2024-05-01", .server_name = "s2", .ip = "1.1.1.1", .request = 7});
    AddIp("ip_total", DailyIp{.date = "2024-05-01", .server_name = "s1", .ip = "127.0.0.1", .request = 100});
    AddIp("ip_total", DailyIp{.date = "2024-05-01", .server_name = "s1", .ip = "2.2.2.2", .request = 3});
    AddIp("ip_intercept", DailyIp{.date = "2024-05-01", .server_name = "s1", .ip = "3.3.3.3", .country = "中国",
                                  .request = 4});
    // Ten seconds either side of the start: the first record belongs to the window, the second
    // doesn't. The block below lies exactly on the end and still counts.
    AddIntercept(Intercept{.time = start + 10, .ip = "3.3.3.3", .server_name = "s1"});
    AddIntercept(Intercept{.time = start - 10, .ip = "3.3.3.3", .server_name = "s1"});
    AddBlock(Block{.time = end, .ip = "3.3.3.3"});
    AddSite("s1", "one.example");
    // Two of the five lines survive. /six has no duration, /early precedes the start, since slow
    // requests don't get the extra minutes that request rows do, and /bad has no readable time.
    pl::testing::WriteText(home.Root("/www/palisor/nginx/logs/s1.slow.log"),
                           "9.9.9.9 [2024-05-01 10:59:00] one.example GET /slow 1200\n"
                           "9.9.9.9 [2024-05-01 10:59:10] one.example GET /six\n"
                           "9.9.9.9 [2024-05-01 10:55:00] one.example GET /early 1\n"
                           "9.9.9.9 [not a time] one.example GET /bad 1\n"
                           "8.8.8.8 [2024-05-01 11:00:00] one.example POST /late 35\n");

    Answer a = Of(overview_.GetAllData(Json{{"start", start}, {"end", end}}));
    ASSERT_EQ(a.code, 0) << a.res;
    std::vector<std::string> keys;
    // Json keeps keys in insertion order, so this compares the order in which the reply was put
    // together as well as the names.
    for (const auto& [k, v] : a.res.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"map", "request", "slow", "intercept", "block", "total"}));

    const int64_t m = 60;
    // Rounding 10:58:30 down takes off 30 seconds; three more minutes back is the earliest row
    // that still counts.
    const int64_t t1058 = start - 30, t1055 = t1058 - 3 * m;
    std::vector<std::pair<int64_t, int64_t>> minutes;  // (timestamp, request), id 0 for fillers
    for (const auto& r : a.res["request"]) minutes.emplace_back(r["timestamp"].get<int64_t>(), r["request"].get<int64_t>());
    // Newest first: filler 11:01, then 4 at 11:00, 3 at 10:59, filler 10:58, and 1 + 2 = 3 at
    // 10:55. The empty minutes 10:56 and 10:57 lie before the window and get no filler.
    EXPECT_EQ(minutes, (std::vector<std::pair<int64_t, int64_t>>{
                           {t1058 + 3 * m, 0}, {t1058 + 2 * m, 4}, {t1058 + m, 3}, {t1058, 0}, {t1055, 3}}));
    const Json& filler = a.res["request"][0];
    EXPECT_EQ(filler["id"], 0);
    // A filler's hour and minute are in UTC+8 whatever the machine's zone, so eight hours are
    // added and the result is read as UTC.
    const std::time_t at8 = t1058 + 3 * m + 8 * 3600;
    std::tm utc8{};
    gmtime_r(&at8, &utc8);
    EXPECT_EQ(filler["hour"], utc8.tm_hour);
    EXPECT_EQ(filler["minute"], utc8.tm_min);
    EXPECT_EQ(a.res["request"][4]["err_502"], 1);

    const Json& ips = a.res["map"]["g_ip_r"]["list"];
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[0]["ip"], "1.1.1.1");
    EXPECT_EQ(ips[0]["visits"], 12);
    EXPECT_EQ(ips[1]["ip"], "2.2.2.2");
    // With just two addresses, the top list and the full list are the same.
    EXPECT_EQ(a.res["map"]["g_ip_r"]["top"], ips);
    EXPECT_EQ(a.res["map"]["g_ip_in"]["list"][0]["country"], "中国");

    ASSERT_EQ(a.res["slow"].size(), 2u);
    // Slow requests are newest first as well, so the 11:00 line precedes the 10:59 one.
    EXPECT_EQ(a.res["slow"][0]["uri"], "/late");
    EXPECT_EQ(a.res["slow"][0]["times"], 35);
    EXPECT_EQ(a.res["slow"][0]["domain"], "one.example");
    EXPECT_EQ(a.res["slow"][1]["uri"], "/slow");

    ASSERT_EQ(a.res["intercept"].size(), 1u);
    EXPECT_EQ(a.res["intercept"][0]["time"], start + 10);
    EXPECT_EQ(a.res["block"].size(), 1u);
    EXPECT_EQ(Content(a.res["total"]), JsonOf(R"({"request_total":114,"malicious_total":4,"ips_total":3})"));

    EXPECT_EQ(Of(overview_.GetAllData(Json{{"start", "x"}})).code, -1);
}

// A window whose tables cannot be read is refused, so the master asks for it again instead of
// taking it as a quiet one.
TEST_F(NodeStats, AWindowThatCannotBeReadIsRefused) {
    const int64_t now = LocalUnix(2024, 5, 1, 11, 0, 0);
    for (const char* table : {"ip_total", "area_intercept", "request_total", "site_info", "totla_log", "blocking_ip",
                              "ip_intercept"}) {
        SCOPED_TRACE(table);
        const std::string hidden = std::string(table) + "_hidden";
        // One table at a time is moved away and put back before the answers are judged, so a
        // failed expectation doesn't leave it missing for the next round.
        ASSERT_TRUE(conn_->Exec("RENAME TABLE `" + std::string(table) + "` TO `" + hidden + "`").ok());
        const Answer all = Of(overview_.GetAllData(Json{{"start", now - 60}, {"end", now}}));
        const Answer today = Of(overview_.GetTodayCountData(nullptr));
        ASSERT_TRUE(conn_->Exec("RENAME TABLE `" + hidden + "` TO `" + std::string(table) + "`").ok());
        EXPECT_EQ(all.code, -1) << all.res;
        // Today's counts are required to fail just for the tables named here; the window has to
        // fail for each of the seven.
        if (std::string(table) == "request_total" || std::string(table) == "ip_total") EXPECT_EQ(today.code, -1) << today.res;
    }
    // With every table back, the same window succeeds, so the refusals above came from the missing
    // tables and not from the request.
    EXPECT_EQ(Of(overview_.GetAllData(Json{{"start", now - 60}, {"end", now}})).code, 0);
}

TEST_F(NodeStats, TodayCountsAndNetinfoWithoutTraffic) {
    // Without rows the counts are zeros, not nulls or missing keys.
    EXPECT_EQ(Content(Of(overview_.GetTodayCountData(nullptr)).res),
              JsonOf(R"({"request_total":0,"malicious_total":0,"ips_total":0})"));
    setenv("PALISOR_ENGINE_URL", "http://127.0.0.1:1", 1);  // the engine is stopped
    Answer a = Of(overview_.GetRealTimeNetinfo(nullptr));
    ASSERT_EQ(a.code, 0);
    for (const char* k : {"request_total", "proxy_time", "recv_bytes", "send_bytes", "qps"}) EXPECT_EQ(a.res[k], 0) << k;
    // The value depends on the machine, so just its type is checked: an unsigned number even with
    // the engine stopped.
    EXPECT_TRUE(a.res["net_recv"].is_number_unsigned());
}

}  // namespace
}  // namespace pl::cluster_core
