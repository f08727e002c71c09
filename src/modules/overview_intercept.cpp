// Overview: the intercept page, five parts cached each for as long as it stays true.
#include <algorithm>
#include <set>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/request.h"
#include "core/server_ip.h"
#include "modules/overview.h"
#include "modules/overview_internal.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/ip_search.h"

namespace pl::modules {
namespace {

using core::ResponsePtr;
using namespace overview_detail;

// Builds the intercept page's reply from five parts, each a function that queries or looks up one
// piece of JSON. InterceptPage hands every one to Part, which answers from the cache under the
// part's own key or runs the function and stores a good result. Lifetimes run from 2 seconds for
// the counts and newest rows to a day for the map's centre. The "infos" part joins three reads of
// the week into one entry, and one failed part fails the whole reply. Overview::SetIpAddress
// writes the centre's cache key too, so key and shape must stay the same in both places.
const Json kLoopbackOnly = Json::array({"127.0.0.1"});

// SUM without GROUP BY returns one row even when nothing matches, with NULL as its value. The
// early return therefore covers only a result that is no object; a NULL sum goes on to the
// conversion.
Json TotalOf(const Json& row) {
    if (!row.is_object()) return 0;
    return pub::InterfaceToInt64(row.value("total", Json()));
}

// {todayCount, allCount}
Result<Json> InterceptCount(const std::string& today) {
    Json out = JsonRecord();
    auto today_row = pub::M("ip_intercept").Field({"sum(request) as `total`"}).Where("date = ?", today).Find();
    if (!today_row.ok()) return today_row.err();
    auto all = pub::M("ip_intercept").Field({"sum(request) as `total`"}).Find();
    // Either failure drops the pair, so one count is never shown beside an invented zero for the
    // other.
    if (!all.ok()) return all.err();
    out["todayCount"] = TotalOf(*today_row);
    out["allCount"] = TotalOf(*all);
    return out;
}

// {list, top}: the week's intercepting addresses merged, loopback left out.
Result<Json> InterceptMap(const std::string& from, const std::string& to) {
    Json out = JsonRecord();
    out["list"] = Json::array();
    out["top"] = Json::array();
    auto rows = pub::M("ip_intercept")
                    .Field({"any_value(date) as date", "any_value(ip) as ip", "any_value(country) as country",
                            "any_value(city) as city", "any_value(province) as province", "request  as visits"})
                    .Where("date >= ?", from)
                    .Where("date <= ?", to)
                    .WhereNotIn("ip", kLoopbackOnly)
                    .Order("visits", "desc")
                    .Select();
    if (!rows.ok()) return rows.err();
    Json list = Overview::aggregateData(*rows);
    // Only the first 100 merged addresses go into "top", under the ip_ prefixed names; "list"
    // keeps them all.
    for (size_t i = 0; i < list.size() && i < 100; ++i) {
        const Json& row = list[i];
        Json top = JsonRecord();
        top["ip"] = pub::InterfaceToString(row.value("ip", Json()));
        top["ip_city"] = pub::InterfaceToString(row.value("city", Json()));
        top["ip_country"] = pub::InterfaceToString(row.value("country", Json()));
        top["ip_province"] = pub::InterfaceToString(row.value("province", Json()));
        top["visits"] = pub::InterfaceToInt64(row.value("visits", Json()));
        out["top"].push_back(std::move(top));
    }
    // Moved only after the loop, which reads its rows through references into list.
    out["list"] = std::move(list);
    return out;
}

// Map points of the last seven days.
Result<Json> InterceptPoints() {
    auto rows = pub::M("totla_log")
                    .Field({"id", "time", "ip", "ip_longitude", "ip_latitude"})
                    .Where("time >= ?", pub::GetLastDaysByTimestamp(7).first)
                    .Order("time", "desc")
                    .Select();
    return rows;
}

// Intercepts per date of the week, the last seven dates always present, oldest first.
Result<Json> InterceptTrend(const std::string& from, const std::string& to) {
    // Loopback is left out as in InterceptMap, while InterceptCount sums every row, so a day's
    // total here can be lower than todayCount.
    auto rows = pub::M("ip_intercept")
                    .Field({"any_value(date) as date", "sum(request) as `total`"})
                    .Where("date >= ?", from)
                    .Where("date <= ?", to)
                    .WhereNotIn("ip", kLoopbackOnly)
                    .Group("date")
                    .Select();
    if (!rows.ok()) return rows.err();
    std::vector<Json> days;
    std::set<std::string> seen;
    for (const auto& row : *rows) {
        Json d = JsonRecord();
        d["date"] = pub::InterfaceToString(row.value("date", Json()));
        d["total"] = pub::InterfaceToInt64(row.value("total", Json()));
        // The date must be noted before d is moved into days.
        seen.insert(d["date"].get<std::string>());
        days.push_back(std::move(d));
    }
    // Fills the gaps: i = 0 is today and i = 6 is six days back. With rows for three of these
    // dates, four entries with total 0 are added.
    const int64_t midnight = pub::ZeroTimestamp(clock::Unix());
    for (int i = 0; i < 7; ++i) {
        // Noon of each day keeps a clock change from skipping or repeating a date.
        const std::string date = LocalDate(midnight - i * 86400 + 43200);
        if (seen.count(date)) continue;
        Json d = JsonRecord();
        d["date"] = date;
        d["total"] = 0;
        days.push_back(std::move(d));
    }
    // The filled dates were appended at the end, so the list needs sorting. Comparing text is
    // enough because YYYY-MM-DD has a fixed width with the year first.
    std::stable_sort(days.begin(), days.end(), [](const Json& a, const Json& b) {
        return a["date"].get<std::string>() < b["date"].get<std::string>();
    });
    Json out = Json::array();
    for (auto& d : days) out.push_back(std::move(d));
    return out;
}

Result<Json> SiteTop5(const std::string& today) {
    auto rows = pub::M("ip_intercept")
                    .Field({"server_name", "sum(request) as `total`"})
                    .Where("date = ?", today)
                    .Group("server_name")
                    .Order("total", "desc")
                    .Limit({5})
                    .Select();
    if (!rows.ok()) return rows.err();
    // SUM gives a DECIMAL in MySQL, so each total is turned into a whole number for the reply.
    for (auto& row : *rows) row["total"] = pub::InterfaceToInt64(row.value("total", Json()));
    return std::move(*rows);
}

// The map's centre: the administrator's coordinates, else the region of the server's address.
Json MapCentre(const std::string& ip_path) {
    auto file = core::Rconfigfile(ip_path);
    if (file.ok() && file->is_object()) {
        // True only for a member that is present as an empty string. A missing or non-string
        // coordinate does not count as empty, so the file is still returned as it stands.
        auto empty = [&](const char* k) {
            auto it = file->find(k);
            return it != file->end() && it->is_string() && it->get<std::string>().empty();
        };
        if (!empty("ip_longitude") && !empty("ip_latitude")) return *file;
    }
    // Reached when the file is unreadable, is no object or has an empty coordinate.
    const std::string address = core::GetServerIp().first;
    const auto info = pub::GetIPAreaIpInfo(address);
    Json out = JsonRecord();
    out["ip_address"] = address;
    out["ip_longitude"] = info.Longitude;
    out["ip_latitude"] = info.Latitude;
    return out;
}

// The part's cached value, else computes and caches it; a failed read is not kept.
Result<Json> Part(const std::string& key, int64_t lifetime, const std::function<Result<Json>()>& fn) {
    // A hit is returned without running fn, so fn must not be relied on for side effects.
    if (auto hit = cache::Get(key)) return *hit;
    auto v = fn();
    if (v.ok()) (void)cache::Set(key, *v, lifetime);
    return v;
}

}  // namespace

ResponsePtr Overview::InterceptPage(core::Request& r) {
    // Taken once, so that all parts computed in this call use the same date even if midnight
    // passes meanwhile.
    const std::string today = day_range().first;
    Json out = JsonRecord();
    // The initialisers run in order and all of them run, even after one has failed. Parts that
    // succeeded are cached by then, so a quick retry repeats only the failed and expired ones.
    const std::pair<const char*, Result<Json>> parts[] = {
        {"count", Part("InterceptPage__Count", 2, [&] { return InterceptCount(today); })},
        {"infos", Part("InterceptPage__Infos", 60,
                       [&]() -> Result<Json> {
                           // The three reads share one cache entry: if the second fails, the first
                           // is thrown away and both run again on the next request.
                           const std::string from = the_other_day(7);
                           auto ip = InterceptMap(from, today);
                           if (!ip.ok()) return ip;
                           auto xyz = InterceptPoints();
                           if (!xyz.ok()) return xyz;
                           auto day7 = InterceptTrend(from, today);
                           if (!day7.ok()) return day7;
                           Json infos = JsonRecord();
                           infos["ip"] = std::move(*ip);
                           infos["xyz"] = std::move(*xyz);
                           infos["day7"] = std::move(*day7);
                           return infos;
                       })},
        {"siteTop5", Part("InterceptPage__SiteTop5", 20, [&] { return SiteTop5(today); })},
        {"newdata", Part("InterceptPage__NewIntercept", 2, [] { return NewestIntercepts(*pub::M("totla_log").Conn, 20); })},
        {"xyz", Part("InterceptPage__IPAddress", 86400, [this]() -> Result<Json> { return MapCentre(ip_path); })},
    };
    // With several failures, the first in the order above supplies the error text.
    for (const auto& [key, part] : parts) {
        // A part that could not be read is no zero.
        if (!part.ok()) return core::Fail("获取拦截页数据失败：" + part.err().Error());
        out[key] = *part;
    }
    return core::Success(out);
}

}  // namespace pl::modules
