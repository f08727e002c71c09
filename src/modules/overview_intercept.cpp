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

const Json kLoopbackOnly = Json::array({"127.0.0.1"});

Json TotalOf(const Result<Json>& row) {
    if (!row.ok() || !row->is_object()) return 0;
    return pub::InterfaceToInt64(row->value("total", Json()));
}

// {todayCount, allCount}
Json InterceptCount(const std::string& today) {
    Json out = JsonRecord();
    const Json today_count = TotalOf(pub::M("ip_intercept").Field({"sum(request) as `total`"}).Where("date = ?", today).Find());
    auto all = pub::M("ip_intercept").Field({"sum(request) as `total`"}).Find();
    out["todayCount"] = today_count;
    out["allCount"] = all.ok() ? TotalOf(all) : today_count;
    return out;
}

// {list, top}: the week's intercepting addresses merged, loopback left out.
Json InterceptMap(const std::string& from, const std::string& to) {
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
    if (!rows.ok()) return out;
    Json list = Overview::aggregateData(*rows);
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
    out["list"] = std::move(list);
    return out;
}

// Map points of the last seven days.
Json InterceptPoints() {
    auto rows = pub::M("totla_log")
                    .Field({"id", "time", "ip", "ip_longitude", "ip_latitude"})
                    .Where("time >= ?", pub::GetLastDaysByTimestamp(7).first)
                    .Order("time", "desc")
                    .Select();
    return rows.ok() ? std::move(*rows) : Json::array();
}

// Intercepts per date of the week, the last seven dates always present, oldest first.
Json InterceptTrend(const std::string& from, const std::string& to) {
    auto rows = pub::M("ip_intercept")
                    .Field({"any_value(date) as date", "sum(request) as `total`"})
                    .Where("date >= ?", from)
                    .Where("date <= ?", to)
                    .WhereNotIn("ip", kLoopbackOnly)
                    .Group("date")
                    .Select();
    std::vector<Json> days;
    std::set<std::string> seen;
    if (rows.ok())
        for (const auto& row : *rows) {
            Json d = JsonRecord();
            d["date"] = pub::InterfaceToString(row.value("date", Json()));
            d["total"] = pub::InterfaceToInt64(row.value("total", Json()));
            seen.insert(d["date"].get<std::string>());
            days.push_back(std::move(d));
        }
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
    std::stable_sort(days.begin(), days.end(), [](const Json& a, const Json& b) {
        return a["date"].get<std::string>() < b["date"].get<std::string>();
    });
    Json out = Json::array();
    for (auto& d : days) out.push_back(std::move(d));
    return out;
}

Json SiteTop5(const std::string& today) {
    auto rows = pub::M("ip_intercept")
                    .Field({"server_name", "sum(request) as `total`"})
                    .Where("date = ?", today)
                    .Group("server_name")
                    .Order("total", "desc")
                    .Limit({5})
                    .Select();
    if (!rows.ok()) return Json::array();
    for (auto& row : *rows) row["total"] = pub::InterfaceToInt64(row.value("total", Json()));
    return std::move(*rows);
}

// The map's centre: the administrator's coordinates, else the region of the server's address.
Json MapCentre(const std::string& ip_path) {
    auto file = core::Rconfigfile(ip_path);
    if (file.ok() && file->is_object()) {
        auto empty = [&](const char* k) {
            auto it = file->find(k);
            return it != file->end() && it->is_string() && it->get<std::string>().empty();
        };
        if (!empty("ip_longitude") && !empty("ip_latitude")) return *file;
    }
    const std::string address = core::GetServerIp().first;
    const auto info = pub::GetIPAreaIpInfo(address);
    Json out = JsonRecord();
    out["ip_address"] = address;
    out["ip_longitude"] = info.Longitude;
    out["ip_latitude"] = info.Latitude;
    return out;
}

// The part's cached value, else computes and caches it.
Json Part(const std::string& key, int64_t lifetime, const std::function<Json()>& fn) {
    if (auto hit = cache::Get(key)) return *hit;
    Json v = fn();
    (void)cache::Set(key, v, lifetime);
    return v;
}

}  // namespace

ResponsePtr Overview::InterceptPage(core::Request& r) {
    const std::string today = day_range().first;
    Json out = JsonRecord();
    out["count"] = Part("InterceptPage__Count", 2, [&] { return InterceptCount(today); });
    out["infos"] = Part("InterceptPage__Infos", 60, [&] {
        const std::string from = the_other_day(7);
        Json infos = JsonRecord();
        infos["ip"] = InterceptMap(from, today);
        infos["xyz"] = InterceptPoints();
        infos["day7"] = InterceptTrend(from, today);
        return infos;
    });
    out["siteTop5"] = Part("InterceptPage__SiteTop5", 20, [&] { return SiteTop5(today); });
    out["newdata"] = Part("InterceptPage__NewIntercept", 2, [] {
        auto rows = NewestIntercepts(*pub::M("totla_log").Conn, 20);
        return rows.ok() ? std::move(*rows) : Json::array();
    });
    out["xyz"] = Part("InterceptPage__IPAddress", 86400, [this] { return MapCentre(ip_path); });
    return core::Success(out);
}

}  // namespace pl::modules
