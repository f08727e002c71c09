// The intercept page, the request and attack maps, the server's coordinates and the per-site
// statistics over seeded engine tables.
#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "core/common/panic.h"
#include "modules/stats_fixture.h"

namespace pl::modules {
namespace {

using pl::testing::JsonOf;
using pl::testing::LocalUnix;
using pl::testing::ReadText;
using pl::testing::WriteText;
using statseed::DailyArea;
using statseed::DailyIp;
using statseed::DailyUri;
using statseed::Intercept;
using statseed::RequestMinute;

// Seeds the two daily per-address tables; the tests then call the routes and compare their JSON
// replies. Expected dates and totals take 2024-05-01 as today, so another starting time in the
// fixture's clock would shift the windows throughout this suite.
class MapTest : public pl::testing::StatsTest {
protected:
    // Adds one row to the daily intercept table. n is the number of requests the row stands for,
    // so one call can raise a count by 9. A failed ASSERT leaves just this helper: the calling
    // test runs on, with the row absent.
    void Blocked(const std::string& date, const std::string& ip, int64_t n, const std::string& site = "a",
                 const std::string& country = "中国") {
        ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, DailyIp{.date = date, .server_name = site, .ip = ip,
                                                                 .country = country, .request = n})
                        .ok());
    }
    // Adds one row to the daily visit table for site a. inland defaults to 1, the value the
    // China-only request map looks for, so plain calls seed clients inside China.
    void Visited(const std::string& date, const std::string& ip, int64_t n, int64_t inland = 1) {
        ASSERT_TRUE(statseed::InsertIpTotal(*conn_, DailyIp{.date = date, .server_name = "a", .ip = ip, .request = n,
                                                            .is_inland = inland})
                        .ok());
    }
};

// The loopback row reaches some figures and not others: its 9 requests appear in count and
// siteTop5, while the address list, its top and the daily totals ignore it. The seeded intercept
// record carries coordinates, which gives infos.xyz its single point.
TEST_F(MapTest, InterceptPageLeavesLoopbackOutOfTheWeekButCountsIt) {
    Blocked("2024-05-01", "127.0.0.1", 9);
    AddIntercept(Intercept{.time = LocalUnix(2024, 5, 1, 9), .ip = "127.0.0.1", .ip_longitude = "1", .ip_latitude = "2"});
    auto p = Call("Overview", "InterceptPage");
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.res["count"], JsonOf(R"({"todayCount":9,"allCount":9})"));
    EXPECT_EQ(p.res["infos"]["ip"], JsonOf(R"({"list":[],"top":[]})"));
    // Without rows the week still has seven zero entries, oldest first, from 04-25 to 05-01.
    ASSERT_EQ(p.res["infos"]["day7"].size(), 7u);
    EXPECT_EQ(p.res["infos"]["day7"][0], JsonOf(R"({"date":"2024-04-25","total":0})"));
    EXPECT_EQ(p.res["infos"]["day7"][6], JsonOf(R"({"date":"2024-05-01","total":0})"));
    EXPECT_EQ(p.res["infos"]["xyz"].size(), 1u);
    EXPECT_EQ(p.res["siteTop5"], JsonOf(R"([{"server_name":"a","total":9}])"));
    EXPECT_EQ(p.res["newdata"].size(), 1u);
    // This outer xyz is the server's own position, unlike infos.xyz above, which holds the points
    // of the intercept records.
    EXPECT_TRUE(p.res["xyz"].contains("ip_address"));
}

TEST_F(MapTest, InterceptPageWeekListsTopAndSevenOrEightDates) {
    for (int i = 0; i < 150; ++i) Blocked("2024-04-29", "10.0." + std::to_string(i / 200) + "." + std::to_string(i), i + 1);
    Blocked("2024-04-24", "10.9.9.9", 2);  // seven days back
    Blocked("2024-04-23", "10.9.9.8", 2);  // eight: outside
    auto p = Call("Overview", "InterceptPage");
    const Json& ip = p.res["infos"]["ip"];
    ASSERT_EQ(ip["list"].size(), 151u);
    ASSERT_EQ(ip["top"].size(), 100u);
    EXPECT_EQ(ip["top"][0], JsonOf(R"({"ip":"10.0.0.149","ip_city":"","ip_country":"中国","ip_province":"","visits":150})"));
    const Json& days = p.res["infos"]["day7"];
    // The row of 04-24 adds a date in front of the seven filled ones, so the array holds eight and
    // index 5 is 04-29.
    ASSERT_EQ(days.size(), 8u);
    EXPECT_EQ(days[0], JsonOf(R"({"date":"2024-04-24","total":2})"));
    // 1 + 2 + ... + 150 = 150 * 151 / 2 = 11325.
    EXPECT_EQ(days[5]["total"], 11325);
    // allCount has no week limit: 11325 + 2 + 2 = 11329, the row from eight days back included.
    EXPECT_EQ(p.res["count"]["allCount"], 11329);
    EXPECT_EQ(p.res["count"]["todayCount"], 0);
}

TEST_F(MapTest, CoordinatesFileAndSetIpAddress) {
    WriteText(home.Home("config/ip_info.json"), R"({"ip_address":"9.9.9.9","ip_longitude":"","ip_latitude":"30.1"})");
    auto before = Call("Overview", "InterceptPage");
    EXPECT_EQ(before.res["xyz"]["ip_address"], "127.0.0.1");  // the empty longitude is ignored

    // Both coordinates are needed together; a lone longitude is refused.
    EXPECT_EQ(Call("Overview", "SetIpAddress", R"({"ip_longitude":"120.1"})").res, "请完整填写经纬度");
    EXPECT_EQ(Call("Overview", "SetIpAddress", R"({"ip_longitude":"120.1","ip_latitude":"30.2"})").res, "设置成功");
    // The file keeps its address; the page shows the new coordinates at once.
    EXPECT_EQ(JsonOf(ReadText(home.Home("config/ip_info.json"))),
              JsonOf(R"({"ip_address":"9.9.9.9","ip_longitude":"120.1","ip_latitude":"30.2"})"));
    auto after = Call("Overview", "InterceptPage");
    EXPECT_EQ(after.res["xyz"], JsonOf(R"({"ip_address":"127.0.0.1","ip_longitude":"120.1","ip_latitude":"30.2"})"));

    // A file without the two keys is answered as it stands.
    cache::Remove("InterceptPage__IPAddress");
    // The cached record has to be removed before this step, or the page would go on answering it
    // instead of the new file.
    WriteText(home.Home("config/ip_info.json"), R"({"ip_address":"8.8.8.8"})");
    EXPECT_EQ(Call("Overview", "InterceptPage").res["xyz"], JsonOf(R"({"ip_address":"8.8.8.8"})"));
}

TEST_F(MapTest, RequestMapMergesClientRankingsWithoutRepeats) {
    Visited("2024-05-01", "1.0.0.1", 50);
    Visited("2024-04-01", "1.0.0.2", 40);  // 30 days back
    Visited("2024-03-01", "1.0.0.3", 999);  // older
    Visited("2024-05-01", "127.0.0.1", 999);
    Blocked("2024-05-01", "1.0.0.1", 7);
    Blocked("2024-05-01", "6.6.6.6", 45);
    ASSERT_TRUE(statseed::InsertAreaTotal(*conn_, DailyArea{.date = "2024-05-01", .country = "中国", .province = "广东", .request = 3}).ok());
    ASSERT_TRUE(statseed::InsertAreaTotal(*conn_, DailyArea{.date = "2024-05-01", .country = "美国", .request = 5}).ok());

    auto m = Call("Overview", "Map", R"({"request":0,"type":0,"country":0})");
    ASSERT_EQ(m.code, 0) << m.res;
    const Json& top = m.res["top"];
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0]["ip"], "1.0.0.1");
    EXPECT_EQ(top[0]["visits"], 50);  // not repeated from the intercept ranking
    EXPECT_EQ(top[1]["ip"], "6.6.6.6");
    EXPECT_EQ(top[1]["ip_type"], 0);
    EXPECT_EQ(top[2]["ip"], "1.0.0.2");
    EXPECT_TRUE(top[0].contains("country"));
    EXPECT_EQ(m.res["list"], JsonOf(R"([{"country":"美国","province":"","visits":5},{"country":"中国","province":"广东","visits":3}])"));

    // China only: regions of China, clients inside China (is_inland 1).
    auto china = Call("Overview", "Map", R"({"request":0,"type":0,"country":1,"query_data":0})");
    // The row of 美国 has more visits (5 against 3) and would lead the list without the country
    // filter.
    EXPECT_EQ(china.res["list"], JsonOf(R"([{"country":"中国","province":"广东","visits":3}])"));
    EXPECT_EQ(china.res["top"].size(), 2u);  // today only: 1.0.0.1 and the intercepting 6.6.6.6

    // Without request rows the top list is empty even if the intercept table has rows.
    auto none = Call("Overview", "Map", R"({"request":0,"type":0,"country":0,"query_data":-10})");
    EXPECT_EQ(none.res, JsonOf(R"({"list":[],"top":[]})"));
}

TEST_F(MapTest, InterceptMapsAndTheirChinaFilter) {
    Blocked("2024-05-01", "2.0.0.1", 3, "a", "美国");
    Blocked("2024-05-01", "2.0.0.2", 4, "a", "中国");
    Blocked("2024-05-01", "127.0.0.1", 100, "a", "中国");
    ASSERT_TRUE(statseed::InsertAreaIntercept(*conn_, DailyArea{.date = "2024-05-01", .country = "中国", .province = "北京", .request = 4}).ok());
    ASSERT_TRUE(statseed::InsertAreaIntercept(*conn_, DailyArea{.date = "2024-05-01", .country = "美国", .request = 3}).ok());

    auto world = Call("Overview", "Map", R"({"request":1,"type":0,"country":0})");
    ASSERT_EQ(world.res["list"].size(), 2u);
    EXPECT_EQ(world.res["top"][0]["ip"], "2.0.0.2");
    // country 2: regions of China only, clients of the whole world.
    auto two = Call("Overview", "Map", R"({"request":1,"type":0,"country":2})");
    // With type 0 the list still holds both countries; the restriction to China shows in the type
    // 1 list below, whose rows also carry a city.
    EXPECT_EQ(two.res["list"].size(), 2u);
    auto regions = Call("Overview", "Map", R"({"request":1,"type":1,"country":2})");
    EXPECT_EQ(regions.res["list"], JsonOf(R"([{"city":"","country":"中国","province":"北京","visits":4}])"));
    // Two clients remain of three seeded: the loopback address stays out of the type 1 ranking
    // too.
    EXPECT_EQ(Call("Overview", "Map", R"({"request":1,"type":1,"country":0})").res["top"].size(), 2u);
}

// Separates three outcomes: a key that is absent or null gets the parameter message, a value of
// the wrong kind gets the decoder's message, and a number out of range raises a Panic instead of a
// reply.
TEST_F(MapTest, MapParameterErrors) {
    EXPECT_EQ(Call("Overview", "Map", R"({"request":0,"type":0})").res, "参数错误 缺少type/request/country");
    EXPECT_EQ(Call("Overview", "Map", R"({"request":0,"type":null,"country":0})").res, "参数错误 缺少type/request/country");
    // A value of another kind is a decoding error (a decimal text is its number); a value outside
    // 0 and 1 ends the request (the server answers 500). Nothing is cached.
    EXPECT_EQ(Call("Overview", "Map", R"({"request":"all","type":0,"country":0})").res,
              "获取请求参数失败：'request' expected type 'int', got unconvertible type 'string'");
    EXPECT_EQ(Call("Overview", "Map", R"({"request":"0","type":0,"country":0})").code, 0);
    EXPECT_THROW(Call("Overview", "Map", R"({"request":2,"type":0,"country":0})"), pl::Panic);
    // The key spells out request, country and type, so the refused request would have had an entry
    // of its own.
    EXPECT_FALSE(cache::Has("OverView__Map_Request2_country0_type0_query_data"));
}

// MapNewBranch ranks one site's addresses (type 0), URIs (type 1) or crawlers (type 2), with each
// row's share of the site's total.
TEST_F(MapTest, SiteRankingsWithSharesAndPaging) {
    for (const auto& [ip, n] : std::vector<std::pair<std::string, int64_t>>{{"1.1.1.1", 3}, {"2.2.2.2", 1}})
        ASSERT_TRUE(statseed::InsertIpTotal(*conn_, DailyIp{.date = "2024-05-01", .server_name = "s", .ip = ip, .request = n}).ok());
    ASSERT_TRUE(statseed::InsertIpTotal(*conn_, DailyIp{.date = "2024-05-01", .server_name = "other", .ip = "9.9.9.9", .request = 50}).ok());
    ASSERT_TRUE(statseed::Insert(*conn_, DailyUri{.date = "2024-04-30", .server_name = "s", .uri = "/a", .request = 2}).ok());

    auto ips = Call("Overview", "MapNewBranch", R"({"site_id":"s","type":0,"query_data":7})");
    // The shares are 3 / 4 and 1 / 4, that is 75 and 25. The 50 requests of the other site enter
    // neither the rows nor the divisor.
    EXPECT_EQ(ips.res, JsonOf(R"({"total":2,"list":[{"ip":"1.1.1.1","visits":3,"percent":75},{"ip":"2.2.2.2","visits":1,"percent":25}]})"));
    auto paged = Call("Overview", "MapNewBranch", R"({"site_id":"s","type":0,"query_data":7,"p":2,"p_size":1})");
    // The second row keeps its 25 percent: shares refer to the whole ranking, not to the page that
    // is returned.
    EXPECT_EQ(paged.res["list"], JsonOf(R"([{"ip":"2.2.2.2","visits":1,"percent":25}])"));
    // Only one of p and p_size: page 1 of 10,000.
    EXPECT_EQ(Call("Overview", "MapNewBranch", R"({"site_id":"s","type":0,"query_data":7,"p":2})").res["list"].size(), 2u);
    // The only URI row is from 04-30. query_data 0 covers today alone and finds nothing, 1 reaches
    // back to yesterday and finds it.
    EXPECT_EQ(Call("Overview", "MapNewBranch", R"({"site_id":"s","type":1,"query_data":0})").res["list"], Json::array());
    EXPECT_EQ(Call("Overview", "MapNewBranch", R"({"site_id":"s","type":1,"query_data":1})").res["list"],
              JsonOf(R"([{"uri":"/a","visits":2,"percent":100}])"));

    // Crawlers on empty tables: the six rows with 0.
    auto spiders = Call("Overview", "MapNewBranch", R"({"site_id":"s","type":2,"query_data":30})");
    EXPECT_EQ(spiders.res, JsonOf(R"({"total":6,"list":[{"baidu":0,"percent":0},{"google":0,"percent":0},
        {"bing":0,"percent":0},{"sogou":0,"percent":0},{"_360":0,"percent":0},{"_other":0,"percent":0}]})"));
    // spider_360 is 1 while the row has 40 requests, which tells apart a sum of the crawler field
    // from a sum of the requests in rows that carry it.
    RequestMinute m{.server_name = "s2", .date = "2024-05-01", .request = 40, .spider_360 = 1};
    AddMinute(m);
    AddMinute(RequestMinute{.server_name = "s2", .date = "2024-05-01", .minute = 1, .request = 60});
    auto s2 = Call("Overview", "MapNewBranch", R"({"site_id":"s2","type":2,"query_data":1})");
    // The reply has 40, the requests of the marked row. Its share is 40 of 40 + 60 = 100 requests.
    // Index 4 is the place of _360 in the fixed order of the six crawlers.
    EXPECT_EQ(s2.res["list"][4], JsonOf(R"({"_360":40,"percent":40})"));

    EXPECT_EQ(Call("Overview", "MapNewBranch", R"({"site_id":"s","type":0})").res, "参数错误 site_id/type/query_data");
    EXPECT_EQ(Call("Overview", "MapNewBranch", R"({"site_id":5,"type":0,"query_data":1})").res,
              "获取请求参数失败：'site_id' expected type 'string', got unconvertible type 'number'");
    EXPECT_EQ(Call("Overview", "GetHelpConfig").res["spider"]["_360"], JsonOf(R"({"english":"360","chinese":"360","keyword":"360"})"));
}

// Walks MapNewTotal through a single day, a two-day period with a comparison, the cached reply and
// an hourly split. The order matters, since the row added midway must be absent from the cached
// reply and present in the hourly one.
TEST_F(MapTest, SiteTotalsByDayOrHourBesideAnEarlierPeriod) {
    // Seeds minute 0 of an hour. pv_count follows the requests and uv_count is fixed at 1, so the
    // expected totals can be read off the arguments.
    auto add = [&](const std::string& date, int h, int64_t req, int64_t ip_count, int64_t spider = 0) {
        AddMinute(RequestMinute{.server_name = "s", .date = date, .hour = h, .request = req, .ip_count = ip_count,
                                .pv_count = req, .uv_count = 1, .spider_baidu = spider});
    };
    add("2024-05-01", 9, 10, 2, 1);
    add("2024-04-30", 8, 5, 0);  // ip_count 0 is repaired to 1
    add("2024-04-29", 8, 7, 1);  // the start date of a two-day period: listed, not counted
    add("2024-04-20", 1, 3, 1);

    auto today = Call("Overview", "MapNewTotal",
                      R"({"site_id":"s","contrast_particle":1,"query_data":0,"contrast_start":0,"is_contrast":0})");
    ASSERT_EQ(today.code, 0) << today.res;
    // spider_total is 10 although spider_baidu is 1: as in the crawler ranking, the row's requests
    // are counted.
    EXPECT_EQ(today.res, JsonOf(R"({"current":{"2024-05-01":{"ip_total":2,"pv_total":10,"uv_total":1,"request_total":10,"spider_total":10},
        "total":{"request_total":10,"ip_total":2,"pv_total":10,"uv_total":1,"spider_total":10}}})"));

    // Noon rather than midnight, so the timestamp has to be reduced to its date, 2024-04-21.
    const std::string contrast = std::to_string(LocalUnix(2024, 4, 21, 12));
    auto two = Call("Overview", "MapNewTotal",
                    JsonOf(R"({"site_id":"s","contrast_particle":1,"query_data":2,"is_contrast":1,"contrast_start":)" +
                           contrast + "}"));
    ASSERT_EQ(two.code, 0) << two.res;
    EXPECT_EQ(two.res["current"]["2024-04-30"]["ip_total"], 1);
    EXPECT_EQ(two.res["current"]["2024-04-29"]["request_total"], 0);
    // 10 + 5 = 15; the 7 requests of 04-29 are left out, in line with the 0 listed for that date.
    EXPECT_EQ(two.res["current"]["total"]["request_total"], 15);
    // The comparison period reaches back from 04-21, so it takes in the 3 requests of 04-20.
    EXPECT_EQ(two.res["old"]["total"]["request_total"], 3);
    EXPECT_EQ(two.res["old"]["2024-04-21"]["request_total"], 0);
    // The same key without the comparison: the cached reply without old.
    AddMinute(RequestMinute{.server_name = "s", .date = "2024-05-01", .hour = 10, .request = 100});
    auto cached = Call("Overview", "MapNewTotal",
                       JsonOf(R"({"site_id":"s","contrast_particle":1,"query_data":2,"is_contrast":0,"contrast_start":)" +
                              contrast + "}"));
    EXPECT_FALSE(cached.res.contains("old"));
    // Still 15, not 115: the 100 requests just added are not seen through the cached record.
    EXPECT_EQ(cached.res["current"]["total"]["request_total"], 15);

    auto hourly = Call("Overview", "MapNewTotal",
                       R"({"site_id":"s","contrast_particle":0,"query_data":1,"contrast_start":0,"is_contrast":0})");
    const Json& day = hourly.res["current"]["2024-05-01"];
    // Hours are keyed by their number as text without a leading zero, and hours without rows are
    // filled with 0, which makes 24 entries.
    ASSERT_EQ(day.size(), 24u);
    EXPECT_EQ(day["9"]["request_total"], 10);
    // The hourly split is a request of its own, not served from the record above, so the added 100
    // requests show.
    EXPECT_EQ(day["10"]["request_total"], 100);
    EXPECT_EQ(day["9"]["spider_total"], 10);
    EXPECT_EQ(day["0"]["request_total"], 0);

    EXPECT_EQ(Call("Overview", "MapNewTotal", R"({"site_id":"s"})").res,
              "参数错误 site_id/contrast_particle/query_data/contrast_start/is_contrast");
}

}  // namespace
}  // namespace pl::modules
