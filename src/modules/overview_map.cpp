// Overview: the request and attack maps, the server's own coordinates and the statistics page of
// one site (client addresses, URLs, crawlers; daily or hourly totals beside an earlier period).
#include <algorithm>
#include <cmath>
#include <set>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "core/server_ip.h"
#include "modules/overview.h"
#include "modules/overview_internal.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/params.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/ip_search.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace overview_detail;

// Answers the console's map and site statistics requests from MySQL totals, and stores the
// coordinates the administrator sets. Map, MapNewBranch and MapNewTotal follow one path: read and
// check the parameters, build a cache key from their printed form, try the cache, query on one
// connection through WithMySql, then cache the result for 60 seconds. The helpers above them each
// run one query or reshape JSON rows, and PeriodTable builds one period of the daily or hourly
// table. SetIpAddress writes the configuration file and then the cache entry the intercept page
// reads. GetHelpConfig and MapNewBranch share the crawler table, so their keys agree.
const Json kLoopbackOnly = Json::array({"127.0.0.1"});
constexpr const char* kChina = "中国";

// One crawler: key names it in replies, column is its counter in request_total, and the other
// members are handed out by GetHelpConfig. The spider filter in PeriodTable spells out the same
// columns by hand, so a new entry here needs a new condition there.
struct Spider {
    const char* key;
    const char* english;
    const char* chinese;
    const char* keyword;
    const char* column;
};
constexpr Spider kSpiders[] = {
    {"baidu", "baidu", "百度", "baidu", "spider_baidu"},
    {"google", "google", "谷歌", "googlebot", "spider_google"},
    {"bing", "bing", "必应", "bing", "spider_bing"},
    {"sogou", "sogou", "搜狗", "sogou", "spider_sogou"},
    {"_360", "360", "360", "360", "spider_360"},
    {"_other", "other", "其他", "other", "spider_other"},
};

// A parameter present and not JSON null.
const Json* Present(const Json& params, const char* key) {
    // The result points into params, so params must outlive it. Null and absent look the same to
    // callers, which lets one test refuse both.
    auto it = params.find(key);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

// A parameter's ordinary printed form, for cache keys ("" when absent).
std::string Printed(const Json* v) {
    // Text is taken without quotes, so the number 7 and the text "7" give the same key and share a
    // cache entry. An absent value prints as "", so a request relying on the default has its own
    // entry.
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    return JsonDump(*v, false);
}

// The whole days of query_data (a number or its decimal text), else the default.
int64_t DaysOf(pub::ParamReader& in, int64_t fallback) { return in.Has("query_data") ? in.Int("query_data") : fallback; }

// Turns a summed column into whole numbers, since SUM gives a DECIMAL in MySQL. A row without the
// column gains it.
Json Whole(Json rows, const char* column) {
    for (auto& row : rows) row[column] = pub::InterfaceToInt64(row.value(column, Json()));
    return rows;
}

// A list shorter than n comes back whole. The source is left intact, so callers can still move it
// afterwards.
Json FirstN(const Json& list, size_t n) {
    Json out = Json::array();
    for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
    return out;
}

// Largest first. The sort is stable: rows with equal visits keep their order, so in Map a request
// row stays ahead of an intercept row appended later with the same count.
void SortByVisits(Json& list) {
    std::vector<Json> v(list.begin(), list.end());
    std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
        return pub::InterfaceToInt64(a.value("visits", Json())) > pub::InterfaceToInt64(b.value("visits", Json()));
    });
    list = Json::array();
    for (auto& r : v) list.push_back(std::move(r));
}

// Requests by province of China, or by country, with sorting and the limit of 1000 left to the
// database.
Result<Json> RegionR1(db::Connection& c, const std::string& since, bool china) {
    auto q = c.NewQuery().Table("area_total").Field(
        {"any_value(province) as province", "any_value(country) as country", "SUM(request) as visits"});
    q.Where("date >= ?", since);
    if (china) q.Where("country = ?", kChina).Group("province");
    else q.Group("country");
    auto rows = q.Order("visits", "desc").Limit({1000}).Select();
    if (!rows.ok()) return rows;
    return Whole(std::move(*rows), "visits");
}

// Like RegionR1, but over either the intercept or the request table, and with sorting and the cut
// to 1000 done here after the sums have become whole numbers. any_value takes city from some row
// of the group, so it does not describe the group as a whole; the same holds for province when
// grouping by country.
Result<Json> RegionR2(db::Connection& c, const std::string& since, bool china, bool intercepts) {
    auto q = intercepts ? c.NewQuery().Table("area_intercept").Field(
                              {"any_value(city) as city", "any_value(province) as province",
                               "any_value(country) as country", "sum(request) as visits"})
                        : c.NewQuery().Table("area_total").Field(
                              {"any_value(date) as date", "any_value(city) as city", "any_value(province) as province",
                               "any_value(country) as country", "SUM(request) as visits"});
    q.Where("date >= ?", since);
    if (china) q.Where("country = ?", kChina).Group("province");
    else q.Group("country");
    auto rows = q.Select();
    if (!rows.ok()) return rows;
    Json list = Whole(std::move(*rows), "visits");
    SortByVisits(list);
    return FirstN(list, 1000);
}

// The limit applies to the table's rows before aggregateData merges them, so an address's total
// covers only those of its rows that are among the 5000 largest.
Result<Json> InterceptClients(db::Connection& c, const std::string& since, bool china) {
    auto q = c.NewQuery().Table("ip_intercept").Field({"any_value(ip) as ip", "any_value(country) as country",
                                                       "any_value(city) as city", "any_value(province) as province",
                                                       "request  as visits"});
    q.Where("date >= ?", since).WhereNotIn("ip", kLoopbackOnly);
    if (china) q.Where("country = ?", kChina);
    auto rows = q.Order("visits", "desc").Limit({5000}).Select();
    if (!rows.ok()) return rows;
    return Overview::aggregateData(*rows);
}

// Selects no region columns, so Map looks the region up by address afterwards. China is chosen by
// the is_inland flag here, not by country as in InterceptClients. The limit of 5000 again comes
// before the merging.
Result<Json> RequestClients(db::Connection& c, const std::string& since, bool china) {
    auto q = c.NewQuery().Table("ip_total").Field({"any_value(ip) as ip", "request as visits"});
    q.Where("date >= ?", since).WhereNotIn("ip", kLoopbackOnly);
    if (china) q.Where("is_inland = ?", 1);
    auto rows = q.Order("visits", "desc").Limit({5000}).Select();
    if (!rows.ok()) return rows;
    return Overview::aggregateData(*rows);
}

// Share of each row in the list's total, two decimals.
Json Shares(Json rows) {
    // The total needs a pass of its own, because each share depends on all rows. Visits of 1 and 2
    // give a total of 3 and shares of 33.33 and 66.67; the test for a zero total avoids dividing
    // by it.
    int64_t total = 0;
    for (const auto& r : rows) total += pub::InterfaceToInt64(r.value("visits", Json()));
    for (auto& r : rows) {
        const int64_t v = pub::InterfaceToInt64(r.value("visits", Json()));
        r["visits"] = v;
        r["percent"] = total != 0 && v != 0 ? pub::Round(static_cast<double>(v) * 100 / static_cast<double>(total), 2) : 0;
    }
    return rows;
}

// All five counters must exist from the start: PeriodTable reads the old value with get<int64_t>()
// before adding, and a missing member would come out as null and make that throw.
Json ZeroCounters() {
    Json e = JsonRecord();
    for (const char* k : {"ip_total", "pv_total", "uv_total", "request_total", "spider_total"}) e[k] = 0;
    return e;
}

// Hourly entries hold all 24 hours under the keys "0" to "23", so hours without traffic still show
// zeros.
Json ZeroEntry(bool daily) {
    if (daily) return ZeroCounters();
    Json hours = Json::object();
    for (int h = 0; h < 24; ++h) hours[std::to_string(h)] = ZeroCounters();
    return hours;
}

// The counter of a period entry: the day's own, or the hour's.
Json& Slot(Json& entry, bool daily, const Json& row) {
    if (daily) return entry;
    // Printing the whole number gives the key ZeroEntry uses, "7" and not "07". An hour outside
    // the prepared ones gets its own zero counters before it is handed out.
    const std::string hour = std::to_string(pub::InterfaceToInt64(row.value("hour", Json())));
    if (!entry.contains(hour)) entry[hour] = ZeroCounters();
    return entry[hour];
}

// One period of the site's statistics: {date: entry, ..., "total": totals}.
// The dates are the console's local dates, as the engine writes them.
Result<Json> PeriodTable(const std::string& site, int64_t particle, int64_t n, int64_t reference, bool old) {
    auto [start, expected] = Overview::the_other_day_new(reference, n, false);
    // Zero days means just the reference date: start and the only expected date are both that day.
    if (n == 0) {
        start = LocalDate(reference);
        expected = {start};
    }
    // The last expected date closes an earlier period; the current one has no upper bound in its
    // queries.
    const std::string ref_date = expected.empty() ? LocalDate(reference) : expected.back();
    Json repair = Json::object();
    // Rows from start on with an ip_count of 0 are set to 1 before the queries below sum that
    // column. The update is not limited to this site, and its failure is only logged, so the
    // statistics are still read.
    repair["ip_count"] = 1;
    if (auto r = pub::M("request_total").Where("date>=? and ip_count =?", start, 0).Update(repair); !r.ok())
        logging::Error("修复异常数据失败：", r.err());
    // A set for the lookup on every row; expected keeps the order and is used for filling at the
    // end.
    const std::set<std::string> want(expected.begin(), expected.end());
    // Any particle but 0 (hourly) is read as daily.
    const bool daily = particle != 0;
    return WithMySql([&](db::Connection& c) -> Result<Json> {
        Json totals = JsonRecord();
        for (const char* k : {"request_total", "ip_total", "pv_total", "uv_total", "spider_total"}) totals[k] = 0;
        Json table = Json::object();
        // Both queries take their site, dates and grouping from here, so traffic and crawler
        // figures cover the same period and fall into the same slots.
        auto group = [&](db::Query& q) {
            q.Where("date >= ?", start).Where("server_name = ?", site);
            if (old) q.Where("date <= ?", ref_date);
            q.Group(daily ? "date" : "date, hour");
        };
        auto traffic = c.NewQuery().Table("request_total").Field(
            {"any_value(date) as date", "any_value(hour) as hour", "SUM(ip_count) as ip_total",
             "SUM(pv_count) as pv_total", "SUM(uv_count) as uv_total", "SUM(request) as request_total"});
        group(traffic);
        auto rows = traffic.Select();
        if (!rows.ok()) return rows.err();
        for (const auto& row : *rows) {
            const std::string date = pub::InterfaceToString(row.value("date", Json()));
            // The entry is made before the date is checked, so a returned date outside the
            // expected ones appears with zeros but adds nothing to the totals.
            if (!table.contains(date)) table[date] = ZeroEntry(daily);
            if (!want.count(date)) continue;
            for (const char* k : {"request_total", "ip_total", "pv_total", "uv_total"}) {
                auto it = row.find(k);
                if (it == row.end() || it->is_null()) continue;
                const int64_t v = pub::InterfaceToInt64(*it);
                totals[k] = totals[k].get<int64_t>() + v;
                Json& slot = Slot(table[date], daily, row);
                // Grouping by date and hour gives one row per hourly slot, so its value is simply
                // set; a daily slot adds to what it holds.
                slot[k] = daily ? slot[k].get<int64_t>() + v : v;
            }
        }
        auto spiders = c.NewQuery().Table("request_total").Field(
            {"any_value(date) as date", "any_value(hour) as hour", "SUM(request) as spider_total"});
        spiders.Where("spider_baidu != 0 OR spider_google != 0 OR spider_bing != 0 OR spider_sogou != 0 OR "
                      "spider_360 != 0 OR spider_other != 0");
        group(spiders);
        auto srows = spiders.Select();
        if (!srows.ok()) return Err("获取请求地图ip统计数据失败2");
        for (const auto& row : *srows) {
            const std::string date = pub::InterfaceToString(row.value("date", Json()));
            // The traffic loop may already have made this entry. It is then reused, and only
            // spider_total changes in it.
            if (!table.contains(date)) table[date] = ZeroEntry(daily);
            auto it = row.find("spider_total");
            if (!want.count(date) || it == row.end() || !it->is_number()) continue;
            const int64_t v = pub::InterfaceToInt64(*it);
            if (v == 0) continue;
            Json& slot = Slot(table[date], daily, row);
            slot["spider_total"] = daily ? slot["spider_total"].get<int64_t>() + v : v;
            totals["spider_total"] = totals["spider_total"].get<int64_t>() + v;
        }
        // Stored only after both loops, because the crawler loop still adds to totals. It sits
        // beside the dates under the key "total".
        table["total"] = totals;
        // Expected dates that no query returned get zeros, so the period has no gaps.
        for (const auto& d : expected)
            if (!table.contains(d)) table[d] = ZeroEntry(daily);
        return table;
    });
}

}  // namespace

ResponsePtr Overview::Map(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    // These pointers serve the check for presence and the cache key; the numbers themselves are
    // read through the ParamReader below.
    const Json* type = Present(*params, "type");
    const Json* request = Present(*params, "request");
    const Json* country = Present(*params, "country");
    if (!type || !request || !country) return Fail("参数错误 缺少type/request/country");
    const Json* query_data = Present(*params, "query_data");
    pub::ParamReader in(*params);
    const int64_t req = in.Int("request"), typ = in.Int("type"), ctry = in.Int("country");
    const int64_t days = DaysOf(in, 30);
    // One check covers all the reads above, so no value may be used before it.
    if (in.bad()) return in.Refuse();
    const std::string key = "OverView__Map_Request" + Printed(request) + "_country" + Printed(country) + "_type" +
                            Printed(type) + "_query_data" + Printed(query_data);
    if (auto hit = cache::Get(key)) return Success(*hit);

    // The cache is asked first, but only replies that passed this check are ever stored. Past it,
    // the last else below can only mean request 1 with type 1.
    if ((req != 0 && req != 1) || (typ != 0 && typ != 1)) ThrowPanic("map: request and type must be 0 or 1");
    const std::string since = the_other_day(days);
    // The two flags agree for country 0 and 1. For another value, say 2, regions are limited to
    // China while client addresses are not.
    const bool china_regions = ctry != 0, china_clients = ctry == 1;

    // Set inside the lambda just before each stage, so that after a failure they name the query
    // that was running.
    std::string log_text, fail_text;
    auto built = WithMySql([&](db::Connection& c) -> Result<Json> {
        Json out = JsonRecord();
        if (req == 0 && typ == 0) {
            log_text = "获取请求地图地区数据失败2：", fail_text = "获取请求地图地区数据失败2";
            auto list = RegionR1(c, since, china_regions);
            if (!list.ok()) return list.err();
            log_text = "获取请求ip数据失败：", fail_text = "获取请求ip数据失败";
            auto clients = RequestClients(c, since, china_clients);
            if (!clients.ok()) return clients.err();
            Json a = std::move(*clients);
            auto b = InterceptClients(c, since, china_clients);
            if (!b.ok()) return b.err();
            // An intercepting address already among the first 100 requesters keeps its request
            // count and is not added again. Others join with their intercept count and compete by
            // visits: one with 900 intercepts is placed ahead of a requester with 800 visits.
            if (!a.empty() && !b->empty()) {
                std::set<std::string> first100;
                for (size_t i = 0; i < a.size() && i < 100; ++i) first100.insert(pub::InterfaceToString(a[i]["ip"]));
                for (const auto& row : *b)
                    if (!first100.count(pub::InterfaceToString(row.value("ip", Json())))) a.push_back(row);
                // Needed because the intercept rows were appended at the end and the next step
                // just takes the first 100.
                SortByVisits(a);
            }
            Json top = FirstN(a, 100);
            for (auto& row : top) {
                // Request rows carry no region, so it is looked up here, after the cut, for at
                // most 100 addresses. Rows that came from the intercept table have theirs
                // overwritten by the same lookup.
                const auto info = pub::GetIPAreaIpInfo(pub::InterfaceToString(row.value("ip", Json())));
                row["country"] = info.Country;
                row["province"] = info.Province;
                row["city"] = info.City;
            }
            out["list"] = std::move(*list);
            out["top"] = std::move(top);
        } else if (req == 0) {
            log_text = "获取请求地图地区失败：", fail_text = "获取请求地图地区失败";
            auto list = RegionR2(c, since, china_regions, false);
            if (!list.ok()) return list.err();
            // Copied before list is moved away in the next step; the other order would read a
            // moved-from value.
            out["top"] = FirstN(*list, 100);
            out["list"] = std::move(*list);
        } else if (typ == 0) {
            log_text = "获取拦截地图ip失败：", fail_text = "获取拦截地图ip失败";
            auto list = InterceptClients(c, since, china_clients);
            if (!list.ok()) return list.err();
            out["top"] = FirstN(*list, 100);
            out["list"] = std::move(*list);
        } else {
            log_text = "获取拦截地图地区失败：", fail_text = "获取拦截地图地区失败";
            auto list = RegionR2(c, since, china_regions, true);
            if (!list.ok()) return list.err();
            out["top"] = FirstN(*list, 100);
            out["list"] = std::move(*list);
        }
        // 0 marks an IPv4 address and 1 anything else. Region rows have no ip member and pass
        // through unchanged.
        for (auto& row : out["top"])
            if (auto ip = row.find("ip"); ip != row.end() && ip->is_string())
                row["ip_type"] = pub::IsIpv4(ip->get<std::string>()) ? 0 : 1;
        return out;
    });
    if (!built.ok()) {
        // A connection that does not open fails like the first query of the combination.
        if (log_text.empty()) {
            log_text = req == 0 ? (typ == 0 ? "获取请求地图地区数据失败2：" : "获取请求地图地区失败：")
                                : (typ == 0 ? "获取拦截地图ip失败：" : "获取拦截地图地区失败：");
            // The colon is a multi-byte character, so its length in bytes is cut off, not one
            // char.
            fail_text = log_text.substr(0, log_text.size() - std::string("：").size());
        }
        logging::Info(log_text, built.err());
        return Fail(fail_text);
    }
    (void)cache::Set(key, *built, 60);
    return Success(*built);
}

ResponsePtr Overview::SetIpAddress(core::Request& r) {
    struct Coordinates {
        std::string ip_longitude, ip_latitude;
        PL_RECORD(Coordinates, PL_FIELD(ip_longitude, "ip_longitude"), PL_FIELD(ip_latitude, "ip_latitude"))
    } in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // Empty text is refused because MapCentre treats an empty coordinate as not set and would look
    // the place up by the server's address.
    if (in.ip_longitude.empty() || in.ip_latitude.empty()) return Fail("请完整填写经纬度");
    const std::string address = core::GetServerIp().first;
    auto file = core::Rconfigfile(ip_path);
    // An existing file is changed in place, so its other members survive. Only a new document gets
    // ip_address.
    Json doc = file.ok() && file->is_object() ? *file : Json::object();
    if (!file.ok() || !file->is_object()) doc["ip_address"] = address;
    doc["ip_longitude"] = in.ip_longitude;
    doc["ip_latitude"] = in.ip_latitude;
    // A true result means the write failed. Returning here keeps the cache from showing
    // coordinates that were not saved.
    if (core::Wconfigfile(ip_path, doc)) return Fail("设置失败");
    // Replaces the entry MapCentre's result is cached under, which otherwise could stay for up to
    // a day, so the intercept page shows the new place at once.
    Json shown = JsonRecord();
    shown["ip_address"] = address;
    shown["ip_longitude"] = in.ip_longitude;
    shown["ip_latitude"] = in.ip_latitude;
    (void)cache::Set("InterceptPage__IPAddress", shown, 86400);
    return Success("设置成功");
}

ResponsePtr Overview::MapNewBranch(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const Json* type = Present(*params, "type");
    const Json* site_id = Present(*params, "site_id");
    const Json* query_data = Present(*params, "query_data");
    if (!type || !site_id || !query_data) return Fail("参数错误 site_id/type/query_data");
    pub::ParamReader in(*params);
    int64_t p = 1, p_size = 10000;
    // Paging counts only when both parameters are present; with p alone the reply is still page 1
    // of 10000 rows.
    if (Present(*params, "p") && Present(*params, "p_size")) {
        p = in.Int("p");
        p_size = in.Int("p_size");
    }
    const int64_t typ = in.Int("type");
    const std::string site = in.Text("site_id");
    const int64_t days = DaysOf(in, 30);
    if (in.bad()) return in.Refuse();
    // The page is not part of the key: the whole list is cached and each request cuts its own page
    // from it.
    const std::string key = "OverView__MapNewBranch_SiteId" + Printed(site_id) + "_type" + Printed(type) +
                            "_query_data" + Printed(query_data);
    if (auto hit = cache::Get(key)) return Success(pub::PaginateData(*hit, p, p_size));

    const std::string since = the_other_day(days);
    // The crawler texts are the default, kept for type 2; types 0 and 1 replace them.
    const char* log_text = "获取拦截地图蜘蛛统计失败：";
    const char* fail_text = "获取拦截地图蜘蛛统计失败";
    if (typ == 0) log_text = "获取请求地图ip统计数据失败2：", fail_text = "获取请求地图ip统计数据失败2";
    if (typ == 1) log_text = "获取请求地图url统计失败：", fail_text = "获取请求地图url统计失败";

    auto list = WithMySql([&](db::Connection& c) -> Result<Json> {
        if (typ == 0 || typ == 1) {
            // Table and column come from these fixed pairs, never from the request. The site and
            // the date are passed as bound values.
            const char* table = typ == 0 ? "ip_total" : "uri_total";
            const char* column = typ == 0 ? "ip" : "uri";
            auto rows = c.NewQuery()
                            .Table(table)
                            .Field({"any_value(" + std::string(column) + ") as " + column, "SUM(request) as visits"})
                            .Where("date >= ?", since)
                            .Where("server_name = ?", site)
                            .Group(column)
                            .Order("visits", "desc")
                            .Select();
            if (!rows.ok()) return rows;
            // Shares are worked out before paging, so a percentage refers to the whole list and
            // not to the page shown.
            return Shares(std::move(*rows));
        }
        // A type other than 0, 1 and 2 gives an empty list, which is cached like any other result.
        if (typ != 2) return Json::array();
        auto visits = [&](const char* extra) -> Result<Json> {
            auto q = c.NewQuery().Table("request_total").Field({"SUM(request) as visits"});
            q.Where("date >= ?", since).Where("server_name = ?", site);
            // extra is a column name from kSpiders. It is joined into the text because a
            // placeholder can stand for a value but not for a name. The column only selects rows;
            // what gets summed is still request.
            if (extra) q.Where(std::string("`") + extra + "` != 0");
            auto row = q.Find();
            if (!row.ok()) return row;
            return row->is_object() ? row->value("visits", Json()) : Json();
        };
        auto all = visits(nullptr);
        if (!all.ok()) return all;
        // The base of every percentage is all requests of the site, not just those of crawlers, so
        // the shares need not add up to 100: 50 of 400 requests give 12.5.
        const int64_t total = pub::InterfaceToInt64(*all);
        Json out = Json::array();
        for (const auto& s : kSpiders) {
            auto v = visits(s.column);
            if (!v.ok()) return v;
            Json row = JsonRecord();
            // Each row names its count after the crawler, such as "baidu" or "_360". Zeros go in
            // first, because a sum over no rows is NULL and then leaves them standing.
            row[s.key] = 0;
            row["percent"] = 0;
            if (!v->is_null()) {
                const int64_t n = pub::InterfaceToInt64(*v);
                row[s.key] = n;
                if (total != 0 && n != 0)
                    row["percent"] = pub::Round(static_cast<double>(n) * 100 / static_cast<double>(total), 2);
            }
            out.push_back(std::move(row));
        }
        return out;
    });
    if (!list.ok()) {
        logging::Error(log_text, list.err());
        return Fail(fail_text);
    }
    (void)cache::Set(key, *list, 60);
    return Success(pub::PaginateData(*list, p, p_size));
}

ResponsePtr Overview::MapNewTotal(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const Json* site_id = Present(*params, "site_id");
    const Json* particle = Present(*params, "contrast_particle");
    const Json* query_data = Present(*params, "query_data");
    const Json* contrast_start = Present(*params, "contrast_start");
    const Json* is_contrast = Present(*params, "is_contrast");
    if (!site_id || !particle || !query_data || !contrast_start || !is_contrast)
        return Fail("参数错误 site_id/contrast_particle/query_data/contrast_start/is_contrast");
    pub::ParamReader in(*params);
    const std::string site = in.Text("site_id");
    const int64_t particle_value = in.Int("contrast_particle"), start_value = in.Int("contrast_start");
    const bool contrast = in.Int("is_contrast") != 0;
    const int64_t n = DaysOf(in, 28);
    if (in.bad()) return in.Refuse();
    const std::string key = "OverView__MapNewTotal_SiteId" + Printed(site_id) + "_ContrastParticle" +
                            Printed(particle) + "_queryData" + Printed(query_data) + "_contrastStart" +
                            Printed(contrast_start);
    // is_contrast is not in the key, so one entry serves both kinds of request. Only an entry with
    // "old" is used, since it can answer either.
    if (auto hit = cache::Get(key); hit && hit->contains("old")) {
        if (contrast) return Success(*hit);
        // The earlier period is removed from a copy for a request that did not ask for a
        // comparison.
        Json copy = *hit;
        copy.erase("old");
        return Success(copy);
    }
    Json reply = JsonRecord();
    // The current period comes first; without a comparison the loop ends before the earlier one is
    // queried.
    for (bool old : {false, true}) {
        if (old && !contrast) break;
        // The current period is counted from now, the earlier one from contrast_start, which is
        // likewise read as a unix time in seconds.
        const int64_t reference = old ? start_value : clock::Unix();
        auto table = PeriodTable(site, particle_value, n, reference, old);
        // A failure in either period ends the request before anything is cached, so a half-filled
        // comparison is never stored.
        if (!table.ok()) return Fail("获取请求地图ip统计数据失败2");
        reply[old ? "old" : "current"] = std::move(*table);
    }
    (void)cache::Set(key, reply, 60);
    return Success(reply);
}

// Needs no parameters and no database. Each crawler is listed under the key MapNewBranch uses in
// its rows, so the console can match counts to names; the column name is not given out.
ResponsePtr Overview::GetHelpConfig(core::Request& r) {
    Json spider = JsonRecord();
    for (const auto& s : kSpiders) {
        Json e = JsonRecord();
        e["english"] = s.english;
        e["chinese"] = s.chinese;
        e["keyword"] = s.keyword;
        spider[s.key] = std::move(e);
    }
    Json out = JsonRecord();
    out["spider"] = std::move(spider);
    return Success(out);
}

}  // namespace pl::modules
