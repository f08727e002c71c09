// Overview: per-minute charts (error trend, site flow, origin time), their gap filling and minute
// merging, the slow-request list, the IP merge of the maps and the date helpers.
#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/request.h"
#include "modules/overview.h"
#include "modules/overview_internal.h"
#include "public/convert.h"
#include "public/dates.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/slow_log.h"
#include "types/paths.h"
#include "types/site_id_and_name.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using types::OverViewRequest;
using namespace overview_detail;

std::string DateOf(const pub::CivilTime& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// The civil date `days` days away from the one of c (noon avoids clock-change edges).
pub::CivilTime ShiftDays(pub::CivilTime c, int64_t days, bool utc) {
    c.hour = 12;
    c.minute = c.second = 0;
    c.day -= static_cast<int>(days);
    if (utc) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = 12;
        const time_t t = timegm(&tm);
        std::tm out{};
        gmtime_r(&t, &out);
        return {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, 12, 0, 0};
    }
    const auto zone = pub::TimeZone::Local();
    return zone.ToCivil(zone.FromCivil(c));
}

pub::CivilTime CivilOf(int64_t t, bool utc) {
    if (!utc) return pub::TimeZone::Local().ToCivil(t);
    const time_t tt = static_cast<time_t>(t);
    std::tm out{};
    gmtime_r(&tt, &out);
    return {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec};
}

// Unix seconds of date (YYYY-MM-DD) at hour:minute, local; nothing when the date does not read.
std::optional<int64_t> MinuteStart(const std::string& date, int64_t hour, int64_t minute) {
    auto c = pub::ParseCivil("%Y-%m-%d", date);
    if (!c.ok()) return std::nullopt;
    c->hour = static_cast<int>(hour);
    c->minute = static_cast<int>(minute);
    return pub::TimeZone::Local().FromCivil(*c);
}

OverViewRequest ZeroMinute(const std::string& date, int64_t m, int64_t timestamp) {
    OverViewRequest r;
    r.Date = date;
    r.Hour = m / 60;
    r.Minute = m % 60;
    r.Datam = m;
    r.Timestamp = timestamp;
    return r;
}

void NewestFirst(std::vector<OverViewRequest>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const OverViewRequest& a, const OverViewRequest& b) { return a.Timestamp > b.Timestamp; });
}

std::vector<OverViewRequest> FillDay(std::vector<OverViewRequest> in, int kind, const std::string& date) {
    std::stable_sort(in.begin(), in.end(),
                     [](const OverViewRequest& a, const OverViewRequest& b) { return a.Datam > b.Datam; });
    int64_t from = 0, to = 1439;
    if (kind == 1) to = in.front().Datam;
    else from = in.back().Datam;
    std::unordered_map<int64_t, const OverViewRequest*> first;
    for (const auto& r : in) first.emplace(r.Datam, &r);  // emplace keeps the first of a minute
    const auto day = MinuteStart(date, 0, 0);
    std::vector<OverViewRequest> out;
    for (int64_t m = std::max<int64_t>(0, from); m <= std::min<int64_t>(1439, to); ++m) {
        if (auto it = first.find(m); it != first.end()) {
            out.push_back(*it->second);
            continue;
        }
        if (!day) continue;
        auto start = MinuteStart(date, m / 60, m % 60);
        if (start) out.push_back(ZeroMinute(date, m, *start));
    }
    NewestFirst(out);
    return out;
}

// request_total rows as trend records (rows whose date and time do not read are left out).
std::vector<OverViewRequest> TrendRecords(const Json& rows) {
    std::vector<OverViewRequest> out;
    for (const auto& row : rows) {
        OverViewRequest r;
        r.Id = pub::InterfaceToInt64(row.value("id", Json()));
        r.Date = pub::InterfaceToString(row.value("date", Json()));
        r.Err499 = pub::InterfaceToInt64(row.value("err_499", Json()));
        r.Err502 = pub::InterfaceToInt64(row.value("err_502", Json()));
        r.Err504 = pub::InterfaceToInt64(row.value("err_504", Json()));
        r.Hour = pub::InterfaceToInt64(row.value("hour", Json()));
        r.Minute = pub::InterfaceToInt64(row.value("minute", Json()));
        r.Request = pub::InterfaceToInt64(row.value("request", Json()));
        r.Datam = pub::InterfaceToInt64(row.value("data_m", Json()));
        auto t = MinuteStart(r.Date, r.Hour, r.Minute);
        if (!t) continue;
        r.Timestamp = *t;
        out.push_back(std::move(r));
    }
    return out;
}

const std::vector<std::string> kTrendFields = {
    "any_value(id) as id",           "any_value(date) as date",       "any_value(request) as request",
    "any_value(err_499) as err_499", "any_value(err_502) as err_502", "any_value(err_504) as err_504",
    "any_value(hour) as hour",       "any_value(minute) as minute",   "(`hour`*60+ `minute`) AS `data_m`"};

// The minutes of the last hour (now and the 59 before, across midnight too): conditions on the
// query, so the charts read every minute of their window and not only the current hour.
void LastHourWindow(db::Query& q) {
    const int64_t now = clock::Unix();
    const auto zone = pub::TimeZone::Local();
    const pub::CivilTime a = zone.ToCivil(now - 59 * 60), b = zone.ToCivil(now);
    const int64_t ma = a.hour * 60 + a.minute, mb = b.hour * 60 + b.minute;
    const std::string da = DateOf(a), dbd = DateOf(b);
    const std::string mod = "(`hour`*60+`minute`)";
    if (da == dbd)
        q.Where("date", dbd).Where(mod + " >= ?", ma).Where(mod + " <= ?", mb);
    else
        q.Where("(`date` = ? AND " + mod + " >= ?) OR (`date` = ? AND " + mod + " <= ?)", da, ma, dbd, mb);
}

// Sums come back as decimals: the chart wants whole numbers.
Json WholeNumbers(Json rows, const std::vector<std::string>& columns) {
    for (auto& row : rows)
        for (const auto& c : columns)
            if (auto it = row.find(c); it != row.end() && !it->is_null()) *it = pub::InterfaceToInt64(*it);
    return rows;
}

}  // namespace

namespace overview_detail {

Result<std::vector<OverViewRequest>> Trend24h(db::Connection& conn, bool infos) {
    const auto [today, hour] = Overview::day_range();
    const std::string yesterday = Overview::the_other_day(1);
    auto old_rows =
        conn.NewQuery().Table("request_total").Field(kTrendFields).Where("date = ?", yesterday).Where("hour >= ?", hour).Select();
    if (!old_rows.ok()) return old_rows.err();
    auto new_rows = conn.NewQuery().Table("request_total").Field(kTrendFields).Where("date = ?", today).Select();
    if (!new_rows.ok()) return new_rows.err();
    auto old_list = Overview::aggregateData1(TrendRecords(*old_rows));
    auto new_list = Overview::aggregateData1(TrendRecords(*new_rows));
    const size_t least = infos ? 1 : 3;
    if (old_list.size() >= least) old_list = Overview::completeMissingDataStruct(std::move(old_list), 2);
    if (new_list.size() >= least) new_list = Overview::completeMissingDataStruct(std::move(new_list), 1);
    new_list.insert(new_list.end(), old_list.begin(), old_list.end());
    return new_list;
}

Result<std::vector<OverViewRequest>> TrendOfDay(db::Connection& conn, const std::string& date) {
    auto rows = conn.NewQuery().Table("request_total").Field(kTrendFields).Where("date = ?", date).Select();
    if (!rows.ok()) return rows.err();
    auto list = Overview::aggregateData1(TrendRecords(*rows));
    if (!list.empty()) list = Overview::completeMissingDataStruct_New(std::move(list), 1, date);
    return list;
}

}  // namespace overview_detail

// ---- date helpers ----

std::pair<std::string, int> Overview::day_range() {
    const auto c = pub::TimeZone::Local().ToCivil(clock::Unix());
    return {DateOf(c), c.hour};
}

std::string Overview::the_other_day(int64_t n) {
    return DateOf(ShiftDays(pub::TimeZone::Local().ToCivil(clock::Unix()), n, false));
}

std::pair<std::string, std::vector<std::string>> Overview::the_other_day_new(int64_t t, int64_t n, bool utc) {
    const pub::CivilTime ref = CivilOf(t, utc);
    std::vector<std::string> dates;
    for (int64_t i = n - 1; i >= 0; --i) dates.push_back(DateOf(ShiftDays(ref, i, utc)));
    return {DateOf(ShiftDays(ref, n, utc)), dates};
}

// ---- merging and filling ----

std::vector<OverViewRequest> Overview::aggregateData1(const std::vector<OverViewRequest>& in) {
    std::vector<OverViewRequest> out;
    std::unordered_map<std::string, size_t> at;
    char key[64];
    for (const auto& r : in) {
        std::snprintf(key, sizeof key, "%s-%02lld-%02lld", r.Date.c_str(), static_cast<long long>(r.Hour),
                      static_cast<long long>(r.Minute));
        auto [it, fresh] = at.emplace(key, out.size());
        if (fresh) {
            out.push_back(r);
            continue;
        }
        OverViewRequest& m = out[it->second];
        m.Err499 += r.Err499;
        m.Err502 += r.Err502;
        m.Err504 += r.Err504;
        m.Request += r.Request;
        m.Date = r.Date;
        m.Hour = r.Hour;
        m.Minute = r.Minute;
        m.Datam = r.Datam;
        m.Id = r.Id;
        m.Timestamp = r.Timestamp;
    }
    NewestFirst(out);
    return out;
}

std::vector<OverViewRequest> Overview::completeMissingDataStruct(std::vector<OverViewRequest> in, int kind) {
    const std::string date = kind == 1 ? day_range().first : the_other_day(1);
    return FillDay(std::move(in), kind, date);
}

std::vector<OverViewRequest> Overview::completeMissingDataStruct_New(std::vector<OverViewRequest> in, int kind,
                                                                     const std::string& date) {
    return FillDay(std::move(in), kind, date);
}

Json Overview::completeMissingData(const Json& rows, const std::vector<std::string>& counters) {
    std::map<int64_t, const Json*> by_minute;
    for (const auto& row : rows) {
        auto it = row.find("data_m");
        if (it != row.end() && it->is_number_integer()) by_minute.emplace(it->get<int64_t>(), &row);
    }
    const int64_t now = clock::Unix();
    const auto zone = pub::TimeZone::Local();
    std::vector<Json> out;
    for (int i = 0; i < 60; ++i) {
        const pub::CivilTime t = zone.ToCivil(now - i * 60);
        const int64_t m = t.hour * 60 + t.minute;
        if (auto it = by_minute.find(m); it != by_minute.end()) {
            out.push_back(*it->second);
            continue;
        }
        Json filled = JsonRecord();
        filled["data_m"] = m;
        filled["date"] = DateOf(t);
        filled["hour"] = t.hour;
        filled["minute"] = t.minute;
        for (const auto& c : counters) filled[c] = 0;
        out.push_back(std::move(filled));
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return a["data_m"].get<int64_t>() > b["data_m"].get<int64_t>();
    });
    Json list = Json::array();
    for (auto& r : out) list.push_back(std::move(r));
    return list;
}

Json Overview::aggregateData(const Json& rows) {
    std::unordered_map<std::string, int64_t> sums;
    std::vector<Json> kept;
    Json copy = rows.is_array() ? rows : Json::array();
    for (auto& row : copy) {
        if (!row.is_object()) continue;
        const std::string ip = pub::InterfaceToString(row.value("ip", Json()));
        auto v = row.find("visits");
        if (v != row.end() && !v->is_null()) sums[ip] += pub::InterfaceToInt64(*v);
        else row["visits"] = 0;
    }
    for (auto& row : copy) {
        if (!row.is_object()) continue;
        auto& sum = sums[pub::InterfaceToString(row.value("ip", Json()))];
        if (sum <= 0) continue;
        row["visits"] = sum;
        sum = 0;
        kept.push_back(std::move(row));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        return a["visits"].get<int64_t>() > b["visits"].get<int64_t>();
    });
    Json out = Json::array();
    for (auto& r : kept) out.push_back(std::move(r));
    return out;
}

// ---- slow requests ----

bool ParseSlowLogLine(std::string_view raw, const std::string& site, Json& entry) {
    auto f = pub::ParseSlowLogFields(raw);
    if (!f) return false;
    entry = JsonRecord();
    entry["uri"] = f->uri;
    entry["times"] = f->times;
    entry["date"] = f->when;
    entry["server_name"] = f->server_name;
    entry["host"] = f->ip;
    entry["sites_id"] = site;
    return true;
}

Result<Json> Overview::slowRequest(const std::string& site) {
    Json list = Json::array();
    if (!common::IsPlainComponent(site)) return list;
    auto sites = pub::GetMasterSiteIdAndName();
    if (!sites.ok()) return sites.err();
    if (std::none_of(sites->begin(), sites->end(), [&](const auto& s) { return s.SiteId == site; })) return list;
    auto text = pub::Tail(types::NginxLogDir() + site + ".slow.log", 20);
    if (!text.ok() || common::TrimSpace(*text).empty()) return list;
    std::vector<Json> entries;
    size_t start = 0;
    const std::string& t = *text;
    while (start <= t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) nl = t.size();
        Json e;
        if (ParseSlowLogLine(std::string_view(t).substr(start, nl - start), site, e)) entries.push_back(std::move(e));
        start = nl + 1;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        return a["date"].get<std::string>() > b["date"].get<std::string>();
    });
    for (auto& e : entries) list.push_back(std::move(e));
    return list;
}

// ---- routes ----

ResponsePtr Overview::ErrorRequest(core::Request& r) {
    return Cached(
        "OverView__ErrorRequest", 60,
        [] {
            return WithMySql([](db::Connection& c) -> Result<Json> {
                auto trend = Trend24h(c, false);
                if (!trend.ok()) return trend.err();
                return ToJson(*trend);
            });
        },
        "获取错误请求趋势失败：", "获取错误请求趋势失败");
}

ResponsePtr Overview::WebsiteFlow(core::Request& r) {
    return Cached(
        "OverView__WebsiteFlow", 60,
        [] {
            return WithMySql([](db::Connection& c) -> Result<Json> {
                // One point per minute: the figures of every site of that minute added up.
                auto q = c.NewQuery().Table("request_total").Field(
                    {"max(id) as id", "sum(sec_request) as request", "sum(sec_send_bytes) as sec_send_bytes",
                     "sum(sec_receive_bytes) as sec_receive_bytes", "any_value(date) as date",
                     "(`hour`*60+ `minute`) AS `data_m`", "any_value(hour) as hour", "any_value(minute) as minute"});
                LastHourWindow(q);
                auto rows = q.Group("date, data_m").Order("id", "desc").Limit({60}).Select();
                if (!rows.ok()) return rows.err();
                if (rows->empty()) return Json::array();
                return completeMissingData(WholeNumbers(std::move(*rows), {"request", "sec_send_bytes", "sec_receive_bytes"}),
                                           {"request", "sec_send_bytes", "sec_receive_bytes"});
            });
        },
        "获取数据失败：", "获取数据失败");
}

ResponsePtr Overview::BackToSource(core::Request& r) {
    if (auto hit = cache::Get("OverView__BackToSource")) return Success(*hit);
    double proxy_time = 0;
    if (auto body = GlobalStatusBody(); body.ok())
        if (auto reply = JsonDecode(*body); reply.ok() && reply->is_object())
            if (auto msg = reply->find("msg"); msg != reply->end()) proxy_time = NumberOr0(*msg, "proxy_time");
    return Cached(
        "OverView__BackToSource", 60,
        [proxy_time] {
            return WithMySql([proxy_time](db::Connection& c) -> Result<Json> {
                // Requests add up; the origin time of a minute is the sites' times weighted by
                // the requests each passed on (their plain mean when none was passed on).
                auto q = c.NewQuery().Table("request_total").Field(
                    {"sum(request) as request",
                     "ifnull(round(sum(`avg_proxy_time` * `proxy_count`) / nullif(sum(`proxy_count`), 0)), "
                     "round(avg(`avg_proxy_time`))) as avg_proxy_time",
                     "sum(proxy_count) as proxy_count", "any_value(date) as date", "(`hour`*60+ `minute`) AS `data_m`",
                     "any_value(hour) as hour", "any_value(minute) as minute"});
                LastHourWindow(q);
                auto rows = q.Group("date, data_m").Order("data_m", "desc").Limit({60}).Select();
                if (!rows.ok()) return rows.err();
                Json out = JsonRecord();
                out["proxy_time"] = proxy_time;
                out["list"] = rows->empty()
                                  ? Json::array()
                                  : completeMissingData(
                                        WholeNumbers(std::move(*rows), {"request", "avg_proxy_time", "proxy_count"}),
                                        {"avg_proxy_time", "proxy_count", "request"});
                return out;
            });
        },
        "获取数据失败：", "获取数据失败");
}

ResponsePtr Overview::SlowRequest(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    ResponsePtr refused;
    const std::string sites = TextParam(*params, "sites", refused);
    if (refused) return refused;
    if (sites.empty()) return Fail("缺少参数：sites");
    const std::string key = "OverView__SlowRequest_" + sites;
    if (auto hit = cache::Get(key)) return Success(*hit);
    auto list = slowRequest(sites);
    if (!list.ok()) return Fail("获取慢请求失败：" + list.err().Error());
    (void)cache::Set(key, *list, 60);
    return Success(*list);
}

}  // namespace pl::modules
