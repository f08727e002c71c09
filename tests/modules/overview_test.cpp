// The dashboard routes over seeded engine tables: counters with the engine's live figures, the
// cached replies, the trends, the per-minute charts of all sites, the slow list and the attack map.
#include "modules/overview.h"

#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "modules/stats_fixture.h"

namespace pl::modules {
namespace {

using pl::testing::LocalUnix;
using pl::testing::WriteText;
using statseed::DailyIp;
using statseed::Intercept;
using statseed::RequestMinute;

// Both dates have to agree with the fixture's clock, because the routes work out today and
// yesterday from it.
constexpr const char* kToday = "2024-05-01";
constexpr const char* kYesterday = "2024-04-30";

// Builds a minute row whose proxy_count and sec_request equal its requests. A test that needs them
// to differ overwrites the field before AddMinute.
RequestMinute Row(const std::string& site, const std::string& date, int h, int m, int64_t request) {
    RequestMinute r;
    r.server_name = site;
    r.date = date;
    r.hour = h;
    r.minute = m;
    r.request = request;
    r.proxy_count = request;
    r.sec_request = request;
    return r;
}

// Runs without an engine, so live figures come back as 0 and the replies rest on the tables.
class OverviewTest : public pl::testing::StatsTest {};
class OverviewEngineTest : public pl::testing::EngineStatsTest {};

// Compares the engine's counter with the table sum and follows the reply through its short cache
// life. The clock is moved by hand, so expiry needs no real waiting.
TEST_F(OverviewEngineTest, CountTakesTheLargerRequestFigureAndIsCachedThreeSeconds) {
    AddSite("a", "a.test");
    AddSite("b", "b.test");
    auto r1 = Row("a", kToday, 9, 0, 30);
    r1.avg_proxy_time = 40;
    AddMinute(r1);
    // proxy_count differs from the 50 requests so that proxy_total, 30 + 45 = 75, cannot be
    // mistaken for the request sum of 80.
    auto r2 = Row("b", kToday, 9, 1, 50);
    r2.avg_proxy_time = 70;
    r2.proxy_count = 45;
    AddMinute(r2);
    AddMinute(Row("a", kYesterday, 9, 1, 1000));
    ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, DailyIp{.date = kToday, .server_name = "a", .ip = "1.1.1.1", .request = 4}).ok());

    // The engine counted 120 today, more than the table's 80.
    auto c = Call("Overview", "Count");
    ASSERT_EQ(c.code, 0) << c.res;
    // avg_proxy_time is the largest of the rows, 70, not a mean (40 and 70 would give 55).
    // server_total counts the two added sites, and yesterday's 1000 requests are left out.
    EXPECT_EQ(c.res, pl::testing::JsonOf(R"({"request_total":120,"proxy_total":75,"server_total":2,"malicious_total":4,
                                       "avg_proxy_time":70})"));
    // The engine's status call carries the token.
    EXPECT_EQ(engine().Actions("http", "/get_global_status").at(0).token, "tok");

    // Within three seconds the cached record is answered, whatever the tables hold.
    AddMinute(Row("a", kToday, 9, 2, 500));
    EXPECT_EQ(Call("Overview", "Count").res["request_total"], 120);
    clk.Advance(std::chrono::seconds(4));
    // 80 + 500 = 580 exceeds the engine's 120, so now the table supplies the figure.
    EXPECT_EQ(Call("Overview", "Count").res["request_total"], 580);  // the table now counts more

    clk.Advance(std::chrono::seconds(4));
    // The clock was moved on first, otherwise the cached record would answer and the unreadable
    // reply would go unnoticed. An engine that answers nonsense is an error, unlike a stopped one,
    // which the next test covers.
    engine().SetReply("/get_global_status", {200, "not json"});
    auto bad = Call("Overview", "Count");
    EXPECT_EQ(bad.code, -1);
    EXPECT_FALSE(bad.res.get<std::string>().empty());
}

// A stopped engine is no error for this route. server_total is 0 although a row for site a exists,
// because it counts added sites and not names found in the tables.
TEST_F(OverviewTest, CountWithTheEngineStoppedAnswersTheTableTotals) {
    AddMinute(Row("a", kToday, 9, 0, 30));
    auto c = Call("Overview", "Count");
    ASSERT_EQ(c.code, 0) << c.res;
    EXPECT_EQ(c.res["request_total"], 30);
    EXPECT_EQ(c.res["malicious_total"], 0);
    EXPECT_EQ(c.res["server_total"], 0);
    // nginx_count answers four integer zeros.
    EXPECT_EQ(Call("Overview", "NginxCount").res, pl::testing::JsonOf(R"({"proxy_time":0,"recv_bytes":0,"send_bytes":0,"qps":0})"));
}

// CountInfo joins the slow list, the system figures and the counters in one reply. Each part has
// its own source, so the test checks what remains when the table behind the counters is gone.
TEST_F(OverviewEngineTest, CountInfoLiveFiguresSlowListAndDatabaseFailure) {
    AddMinute(Row("a", kToday, 9, 0, 300));
    auto c = Call("Overview", "CountInfo");
    ASSERT_EQ(c.code, 0) << c.res;
    EXPECT_EQ(c.res["slow"], Json::array());
    // The key ends in an empty site name because the request names none; even the empty list is
    // kept.
    EXPECT_TRUE(cache::Has("OverView__SlowRequest_"));
    EXPECT_TRUE(c.res["sys"].contains("cpu"));
    EXPECT_EQ(c.res["count"], pl::testing::JsonOf(R"({"request_total":300,"malicious_total":0,"proxy_time":12.5,
                                                "recv_bytes":2048,"send_bytes":4096,"qps":3})"));

    // Without the table the counters cannot be read: a refusal, not zeros, and nothing kept; the
    // live figures still come from the engine.
    clk.Advance(std::chrono::seconds(3));
    // Time has moved on three seconds before the drop, so the refusal below comes from reading the
    // table and not from the earlier reply.
    ASSERT_TRUE(conn_->Exec("DROP TABLE request_total").ok());
    auto down = Call("Overview", "CountInfo");
    EXPECT_EQ(down.code, -1);
    EXPECT_FALSE(cache::Has("OverView__CountInfo"));
    EXPECT_EQ(Call("Overview", "NginxCount").res, pl::testing::JsonOf(R"({"proxy_time":12.5,"recv_bytes":2048,"send_bytes":4096,"qps":3})"));
}

// Twenty-five intercepts are seeded to show the limit of 20. Times run from 1000 to 1024 and the
// newest come first, so the last one shown is 1005.
TEST_F(OverviewTest, InfosAndMaliciousInfoShowTheNewestInterceptsAndTheTrend) {
    for (int i = 0; i < 25; ++i) AddIntercept(Intercept{.time = 1000 + i, .ip = "10.0.0." + std::to_string(i)});
    AddMinute(Row("a", kToday, 10, 0, 5));
    AddMinute(Row("b", kToday, 10, 0, 7));
    AddMinute(Row("a", kYesterday, 23, 58, 1));

    auto infos = Call("Overview", "Infos");
    ASSERT_EQ(infos.code, 0) << infos.res;
    ASSERT_EQ(infos.res["intercept"].size(), 20u);
    EXPECT_EQ(infos.res["intercept"][0]["time"], 1024);
    EXPECT_EQ(infos.res["intercept"][0]["ip"], "10.0.0.24");
    const Json& trend = infos.res["request"];
    // Today 00:00-10:00 (601 minutes), then yesterday 23:58-23:59.
    ASSERT_EQ(trend.size(), 603u);
    // datam is the minute of the day: 10:00 is 10 * 60 = 600. The two sites' rows of that minute
    // are added up, 5 + 7 = 12.
    EXPECT_EQ(trend[0]["datam"], 600);
    EXPECT_EQ(trend[0]["request"], 12);
    EXPECT_EQ(trend[601]["date"], kYesterday);
    EXPECT_EQ(trend[602]["datam"], 1438);

    auto day = Call("Overview", "Infos", R"({"start_time":"2024-04-30"})");
    ASSERT_EQ(day.code, 0);
    // The only row of that day is at 23:58, minute 1438. Filling down to minute 0 gives 1439
    // entries.
    EXPECT_EQ(day.res["request"].size(), 1439u);
    EXPECT_EQ(Call("Overview", "Infos", R"({"start_time":"2024-13-01"})").res, "时间格式错误");

    auto mal = Call("Overview", "MaliciousInfo");
    ASSERT_EQ(mal.res.size(), 20u);
    EXPECT_EQ(mal.res[19]["time"], 1005);
}

// Two minutes stay two entries. Once a day has three, the gaps from its newest minute downwards
// are filled with zeros, so one more distinct minute turns a short list into a long one.
TEST_F(OverviewTest, ErrorTrendFillsOnlyListsOfThreeOrMore) {
    AddMinute(Row("a", kToday, 0, 10, 1));
    AddMinute(Row("a", kToday, 0, 11, 1));
    auto two = Call("Overview", "ErrorRequest");
    ASSERT_EQ(two.code, 0) << two.res;
    EXPECT_EQ(two.res.size(), 2u);

    // Without this the two-entry reply would still be cached and the new rows would not show.
    cache::Remove("OverView__ErrorRequest");
    AddMinute(Row("a", kToday, 0, 20, 1));
    AddMinute(Row("b", kToday, 0, 20, 4));
    AddMinute(Row("a", kYesterday, 9, 0, 1));  // before the current hour: not in the window
    AddMinute(Row("a", kYesterday, 14, 0, 1));
    AddMinute(Row("a", kYesterday, 14, 1, 1));
    AddMinute(Row("a", kYesterday, 14, 2, 1));
    auto three = Call("Overview", "ErrorRequest");
    // Today runs from minute 20 down to 0, 21 entries. Yesterday runs from 23:59 down to 14:00,
    // minutes 1439 to 840, which is 600 entries.
    ASSERT_EQ(three.res.size(), 21u + 600u);
    // Rows of the same minute are summed over the sites: 1 + 4 = 5.
    EXPECT_EQ(three.res[0]["request"], 5);
    EXPECT_EQ(three.res[21]["datam"], 1439);
    EXPECT_EQ(three.res[620]["datam"], 840);
}

// Both charts cover 60 minutes, newest first, and add up the sites minute by minute. The rows at
// 09:15 and 09:20 lie on either side of the window's lower edge.
TEST_F(OverviewTest, SiteFlowAndOriginTimeAddUpAllSitesOverTheLastHour) {
    // 10:15 now: the window runs from 09:16, the previous hour included.
    auto a = Row("a", kToday, 10, 15, 60);
    a.sec_send_bytes = 100;
    a.avg_proxy_time = 10;
    a.proxy_count = 30;
    AddMinute(a);
    auto b = Row("b", kToday, 10, 15, 120);
    b.sec_send_bytes = 50;
    b.avg_proxy_time = 40;
    b.proxy_count = 90;
    AddMinute(b);
    AddMinute(Row("a", kToday, 9, 20, 7));
    AddMinute(Row("a", kToday, 9, 15, 1000));  // just outside

    auto flow = Call("Overview", "WebsiteFlow");
    ASSERT_EQ(flow.code, 0) << flow.res;
    ASSERT_EQ(flow.res.size(), 60u);
    // 10:15 is minute 615. Entry i therefore stands for minute 615 - i: index 55 is 560 (09:20)
    // and index 59 is 556 (09:16).
    EXPECT_EQ(flow.res[0]["data_m"], 615);
    EXPECT_EQ(flow.res[0]["request"], 180);
    EXPECT_EQ(flow.res[0]["sec_send_bytes"], 150);
    EXPECT_EQ(flow.res[55]["data_m"], 560);
    EXPECT_EQ(flow.res[55]["request"], 7);
    EXPECT_EQ(flow.res[59]["data_m"], 556);
    // The 1000 requests of 09:15 would show here if the window began a minute early; a filled
    // entry has 0 and no row id.
    EXPECT_EQ(flow.res[59]["request"], 0);
    EXPECT_FALSE(flow.res[59].contains("id"));

    auto back = Call("Overview", "BackToSource");
    ASSERT_EQ(back.code, 0) << back.res;
    EXPECT_EQ(back.res["proxy_time"], 0);  // no engine
    const Json& top = back.res["list"][0];
    EXPECT_EQ(top["request"], 180);
    EXPECT_EQ(top["proxy_count"], 120);
    // The mean is weighted by proxied requests: (300 + 3600) / 120 = 32.5, rounded up to 33. A
    // plain mean of 10 and 40 would give 25.
    EXPECT_EQ(top["avg_proxy_time"], 33);  // (10*30 + 40*90) / 120 rounded
    AddMinute(Row("c", kToday, 10, 14, 1));
    EXPECT_EQ(Call("Overview", "BackToSource").res, back.res);  // same object within 60 s
}

// Entries are ordered by minute of the day, not by time, so after midnight yesterday's part comes
// first. At 00:10 the window holds minutes 1439 to 1391 (49 entries), then 10 to 0 (11 entries);
// minute 5 is at 49 + 5 = 54.
TEST_F(OverviewTest, FlowWindowCrossesMidnight) {
    clk.Set(pl::testing::LocalTime(2024, 5, 2, 0, 10));
    AddMinute(Row("a", "2024-05-01", 23, 59, 3));
    AddMinute(Row("a", "2024-05-02", 0, 5, 4));
    auto flow = Call("Overview", "WebsiteFlow");
    ASSERT_EQ(flow.res.size(), 60u);
    EXPECT_EQ(flow.res[0]["data_m"], 1439);
    EXPECT_EQ(flow.res[0]["request"], 3);
    EXPECT_EQ(flow.res[54]["data_m"], 5);
    EXPECT_EQ(flow.res[54]["request"], 4);
}

// The site name becomes part of a log file's path, so it is matched against the added sites before
// a file is opened.
TEST_F(OverviewTest, SlowRequestsOfAKnownSiteOnly) {
    EXPECT_EQ(Call("Overview", "SlowRequest").res, "缺少参数：sites");
    AddSite("site_a", "a.test");
    // The middle line has too few fields and is skipped. The list is turned round, so the last
    // line of the log comes first.
    WriteText(home.Root("/www/palisor/nginx/logs/site_a.slow.log"),
              "1.2.3.4 [2024-05-01 09:00:00] a.test GET /old 1200\n"
              "short line\n"
              "5.6.7.8 [2024-05-01 10:00:00] a.test POST /new 3000\n");
    // The log exists but its site was not added, so an empty answer below can only come from the
    // site check.
    WriteText(home.Root("/www/palisor/nginx/logs/site_b.slow.log"), "1.2.3.4 [2024-05-01 09:00:00] b GET /x 1\n");
    auto a = Call("Overview", "SlowRequest", R"({"sites":"site_a"})");
    ASSERT_EQ(a.res.size(), 2u);
    EXPECT_EQ(a.res[0]["uri"], "/new");
    EXPECT_EQ(a.res[0]["times"], 3000);
    // host holds the first field of the log line, the client's address, and not the domain a.test.
    EXPECT_EQ(a.res[1]["host"], "1.2.3.4");
    // Not a site id: nothing read, cached like any list.
    EXPECT_EQ(Call("Overview", "SlowRequest", R"({"sites":"site_b"})").res, Json::array());
    // Joined to the log folder, this name would lead back to the log of site_a, which has entries;
    // the empty list shows that it was not followed.
    EXPECT_EQ(Call("Overview", "SlowRequest", R"({"sites":"../logs/site_a"})").res, Json::array());
    EXPECT_TRUE(cache::Has("OverView__SlowRequest_site_b"));
    EXPECT_EQ(Call("Overview", "CountInfo", R"({"sites":"site_a"})").res["slow"], a.res);
}

TEST_F(OverviewTest, AttackMapSumsEachAddressOverThirtyDays) {
    for (const auto& [date, ip, n] : std::vector<std::tuple<std::string, std::string, int64_t>>{
             {kToday, "1.1.1.1", 3}, {kYesterday, "1.1.1.1", 4}, {kToday, "2.2.2.2", 5}, {"2024-03-01", "3.3.3.3", 99}})
        ASSERT_TRUE(statseed::InsertIpIntercept(
                        *conn_, DailyIp{.date = date, .server_name = "a", .ip = ip, .country = "中国", .request = n})
                        .ok());
    auto m = Call("Overview", "AttackMap");
    ASSERT_EQ(m.code, 0) << m.res;
    ASSERT_EQ(m.res["top"].size(), 2u);
    EXPECT_EQ(m.res["top"][0]["ip"], "1.1.1.1");
    EXPECT_EQ(m.res["top"][0]["visits"], 7);
    ASSERT_EQ(m.res["map"].size(), 1u);
    // The country total is 3 + 4 + 5 = 12; the 99 intercepts of 2024-03-01 are too old for either
    // list.
    EXPECT_EQ(m.res["map"][0]["visits"], 12);
}

// Zero filling starts from existing rows: with empty tables the charts are empty arrays, not 60 or
// more entries of 0.
TEST_F(OverviewTest, EmptyTablesGiveEmptyLists) {
    EXPECT_EQ(Call("Overview", "AttackMap").res, pl::testing::JsonOf(R"({"top":[],"map":[]})"));
    EXPECT_EQ(Call("Overview", "WebsiteFlow").res, Json::array());
    EXPECT_EQ(Call("Overview", "ErrorRequest").res, Json::array());
    EXPECT_EQ(Call("Overview", "BackToSource").res, pl::testing::JsonOf(R"({"proxy_time":0,"list":[]})"));
}

// The recorder has to be installed before the call, so that the restart is noted instead of
// carried out. WaitCalls waits for the noted call, as the reply alone does not show that it has
// been made.
TEST_F(OverviewTest, RestartGoesThroughProcessControl) {
    auto rec = pl::testing::RecordingProcess::Install();
    EXPECT_EQ(Call("Overview", "Restart").res, "重启成功");
    EXPECT_EQ(rec->WaitCalls(1), std::vector<std::string>{"restart"});
}

}  // namespace
}  // namespace pl::modules
