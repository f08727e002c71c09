// Node handler Overview: this machine's statistics for the master's collection jobs. Every part of
// an answer is computed on its own; a part that fails is empty and never fails the answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/ip_search.h"
#include "public/slow_log.h"
#include "public/system/system.h"
#include "types/overview_request.h"
#include "types/site_id_and_name.h"

namespace pl::cluster_core {
namespace {

using core::Fail;
using core::Success;

// Turns this node's request, intercept, slow-log and block data into JSON answers. The caller's
// window passes to helpers that each return a Result: maps per address and country by whole local
// days, a minute series without gaps, slow-log lines, and plain rows selected by time. GetAllData
// gathers these and answers with data only if each part succeeded, while GetRealTimeNetinfo falls
// back to zeros when the engine gives no status. countsHelp serves both the window answer and
// today's answer, and looks at the current day whatever the window is. The helpers keep no state
// between calls.
constexpr size_t kTop = 100;
constexpr int64_t kCountryLimit = 1000;
constexpr int kSlowStopLine = 10000;
constexpr int64_t kFillerOffset = 8 * 3600;  // filler rows carry the calendar of UTC+8

// Unix seconds with both ends included: the queries use >= and <=, and slowHelp drops only times
// beyond end.
struct Window {
    int64_t start = 0;
    int64_t end = 0;
    PL_RECORD(Window, PL_FIELD(start, "start"), PL_FIELD(end, "end"))
};

// Keeps the first ten characters, the YYYY-MM-DD part, which is the form the `date` columns are
// compared with.
std::string LocalDate(int64_t t) { return LocalDateTime(t).substr(0, 10); }

// Reads a count leniently: a fraction is cut toward zero (3.9 gives 3), and null, text or any
// other kind gives 0 instead of throwing.
int64_t Int(const Json& v) {
    if (!v.is_number()) return 0;
    return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
}
int64_t IntAt(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? 0 : Int(*it);
}
// A missing or null column gives empty text; a value that is not a string is written as its JSON
// text, so the number 12 becomes "12".
std::string TextAt(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : JsonDump(*it);
}

// The minute instant of a request_total row as text, comparable with LocalDateTime.
const std::string kMinuteOf = "CONCAT(`date`, ' ', LPAD(`hour`, 2, '0'), ':', LPAD(`minute`, 2, '0'), ':00')";

// Expects entries already sorted busiest first, since "top" is simply the leading kTop of them.
// With 250 entries, "list" holds 250 and "top" repeats the first 100; with 40, both hold the same
// 40.
Json WithTop(std::vector<Json> entries) {
    Json list = Json::array(), top = Json::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        // The copy into top must come before the move below, which leaves entries[i] without its
        // content.
        if (i < kTop) top.push_back(entries[i]);
        list.push_back(std::move(entries[i]));
    }
    Json part = JsonRecord();
    part["list"] = std::move(list);
    part["top"] = std::move(top);
    return part;
}

// Sums visits per address: one entry per address (its first row met, so the date of its busiest
// row) with the sum; addresses whose sum is not positive are dropped; busiest first.
std::vector<Json> aggregateData(const Json& rows) {
    std::vector<Json> out;
    // Maps an address to its position in out. The positions hold because nothing is erased or
    // sorted until every row has been merged.
    std::map<std::string, size_t> index;
    for (const Json& row : rows) {
        const std::string ip = TextAt(row, "ip");
        auto it = index.find(ip);
        if (it == index.end()) {
            index.emplace(ip, out.size());
            out.push_back(row);
            // Stored back as an integer, so the get<int64_t> calls in the sum, the filter and the
            // sort find a number even if the column was null. Rows A 5, B 4, A 3 end as A 8, B 4.
            out.back()["visits"] = IntAt(row, "visits");
        } else {
            out[it->second]["visits"] = out[it->second]["visits"].get<int64_t>() + IntAt(row, "visits");
        }
    }
    std::erase_if(out, [](const Json& e) { return e["visits"].get<int64_t>() <= 0; });
    // Summing can change the order the query gave: A 5, B 4, B 3 must become B 7, A 5. Stable, so
    // equal sums stay in the order their addresses were first met.
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return a["visits"].get<int64_t>() > b["visits"].get<int64_t>(); });
    return out;
}

// Requests or intercepts per client address; the request table has no region, looked up here.
Result<Json> IpPart(const std::string& table, const std::string& from, const std::string& to, bool lookup) {
    auto q = pub::M(table);
    q.Field(lookup ? std::vector<std::string>{"date", "ip", "request AS visits"}
                   : std::vector<std::string>{"date", "ip", "country", "city", "province", "request AS visits"})
        .Where("`date` >= ? AND `date` <= ? AND ip != '127.0.0.1'", from, to)
        .Order("visits", "desc");
    auto rows = q.Select();
    if (!rows) return rows.err();
    std::vector<Json> entries;
    for (const Json& row : aggregateData(*rows)) {
        Json e = JsonRecord();
        e["date"] = TextAt(row, "date");
        e["ip"] = TextAt(row, "ip");
        if (lookup) {
            e["visits"] = row["visits"];
            const pub::IpAreaInfo area = pub::GetIPAreaIpInfo(e["ip"].get<std::string>());
            e["city"] = area.City;
            e["province"] = area.Province;
            e["country"] = area.Country;
        } else {
            e["country"] = TextAt(row, "country");
            e["city"] = TextAt(row, "city");
            e["province"] = TextAt(row, "province");
            e["visits"] = row["visits"];
        }
        entries.push_back(std::move(e));
    }
    return WithTop(std::move(entries));
}

// Requests or intercepts per country, busiest first, at most 1,000 countries.
Result<Json> AreaPart(const std::string& table, const std::string& from, const std::string& to) {
    auto rows = pub::M(table)
                    .Field({"MAX(`date`) AS date", "MAX(city) AS city", "MAX(province) AS province", "country",
                            "SUM(request) AS visits"})
                    .Where("`date` >= ? AND `date` <= ?", from, to)
                    .Group("country")
                    .Order("visits", "desc")
                    .Limit({kCountryLimit})
                    .Select();
    if (!rows) return rows.err();
    std::vector<Json> entries;
    for (const Json& row : *rows) {
        Json e = JsonRecord();
        e["date"] = TextAt(row, "date");
        e["city"] = TextAt(row, "city");
        e["province"] = TextAt(row, "province");
        e["country"] = TextAt(row, "country");
        // The sum goes out as a floating-point number, unlike the integer visits of IpPart; a sum
        // that is not a number, such as null, becomes 0.0.
        e["visits"] = row.value("visits", Json(0)).is_number() ? Json(static_cast<double>(Int(row["visits"]))) : Json(0.0);
        entries.push_back(std::move(e));
    }
    return WithTop(std::move(entries));
}

// The map tables are filtered by day, so the window widens to whole local days: one from 10:00 to
// 10:05 still counts all rows of that date.
Result<Json> mapHelp(const Window& w) {
    const std::string from = LocalDate(w.start), to = LocalDate(w.end);
    // All four queries run while this array is built, before any result is checked. The loop then
    // returns the first error in this order, so a partly filled map never leaves the function.
    const std::pair<const char*, Result<Json>> parts[] = {
        {"g_ip_r", IpPart("ip_total", from, to, true)},
        {"g_area_r", AreaPart("area_total", from, to)},
        {"g_ip_in", IpPart("ip_intercept", from, to, false)},
        {"g_area_in", AreaPart("area_intercept", from, to)},
    };
    Json map = JsonRecord();
    for (const auto& [key, part] : parts) {
        if (!part.ok()) return part.err();
        map[key] = *part;
    }
    return map;
}

// Turns a row's date, hour and minute into the instant of that minute: hour 9 and minute 5 append
// " 09:05" to the date. A date that cannot be parsed gives 0, which sorts behind the present-day
// minutes.
int64_t dateToTimestamp(const std::string& date, int64_t hour, int64_t minute) {
    char buf[8];
    std::snprintf(buf, sizeof buf, " %02d:%02d", static_cast<int>(hour), static_cast<int>(minute));
    auto t = pub::ParseDateStr("%Y-%m-%d %H:%M", date + buf);
    return t ? *t : 0;
}

// The minute rows of the window (from three minutes before its first minute), merged per minute,
// with a filler row for every minute of the window (and the next) that has none; newest first.
Result<Json> requestTotalHelp(const Window& w) {
    // Rounds down to the minute, then goes back three more. The double remainder keeps the
    // rounding downward for negative times too. A start of 1000 has remainder 40, so its minute is
    // 960 and first is 780; an end of 1130 gives last 1080.
    const int64_t first = w.start - ((w.start % 60) + 60) % 60 - 180;
    const int64_t last = w.end - ((w.end % 60) + 60) % 60;
    const std::string from = LocalDateTime(first), to = LocalDateTime(last);
    auto rows = pub::M("request_total")
                    .Field({"id", "date", "request", "err_499", "err_502", "err_504", "hour", "minute"})
                    .Where("`date` >= ? AND `date` <= ?", from.substr(0, 10), to.substr(0, 10))
                    .Where(kMinuteOf + " >= ? AND " + kMinuteOf + " <= ?", from, to)
                    .Order("id", "desc")
                    .Select();
    if (!rows) return rows.err();
    // aggregateData1: one row per minute, ids and times of the last row merged.
    std::vector<types::OverViewRequest> merged;
    // Key is date, hour and minute; the value is the position in merged, which only grows, so it
    // stays valid.
    std::map<std::string, size_t> index;
    for (const Json& row : *rows) {
        types::OverViewRequest r;
        r.Id = IntAt(row, "id");
        r.Date = TextAt(row, "date");
        r.Hour = IntAt(row, "hour");
        r.Minute = IntAt(row, "minute");
        r.Request = IntAt(row, "request");
        r.Err499 = IntAt(row, "err_499");
        r.Err502 = IntAt(row, "err_502");
        r.Err504 = IntAt(row, "err_504");
        r.Timestamp = dateToTimestamp(r.Date, r.Hour, r.Minute);
        const std::string key = r.Date + "|" + std::to_string(r.Hour) + "|" + std::to_string(r.Minute);
        auto it = index.find(key);
        if (it == index.end()) {
            index.emplace(key, merged.size());
            merged.push_back(r);
            continue;
        }
        types::OverViewRequest& m = merged[it->second];
        // The earlier sums are added to the new row, which then replaces the old one. Rows come
        // with the highest id first, so the lowest id remains: id 9 with 5 requests and id 7 with
        // 3 become id 7 with 8.
        r.Request += m.Request;
        r.Err499 += m.Err499;
        r.Err502 += m.Err502;
        r.Err504 += m.Err504;
        m = r;
    }
    // requestTrendHelp: minutes without traffic.
    std::vector<types::OverViewRequest> all = merged;
    // Fillers start at the window's own first minute, not at the three extra ones. For the window
    // 1000 to 1130 the loop visits 960, 1020, 1080 and 1140.
    const int64_t fill_from = w.start - ((w.start % 60) + 60) % 60;
    const int64_t fill_to = last + 60;
    for (int64_t t = fill_from; t <= fill_to; t += 60) {
        if (std::any_of(merged.begin(), merged.end(), [t](const auto& r) { return r.Timestamp == t; })) continue;
        using namespace std::chrono;
        // The offset shapes only the date, hour and minute shown; Timestamp below stays the true
        // instant t. For t = 0 the shifted time is 28800 seconds, so the filler reads 1970-01-01,
        // hour 8, minute 0.
        const sys_seconds at{seconds(t + kFillerOffset)};
        const sys_days day = floor<days>(at);
        const year_month_day ymd(day);
        const auto in_day = duration_cast<minutes>(at - day).count();
        types::OverViewRequest f;
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        f.Date = date;
        f.Hour = in_day / 60;
        f.Minute = in_day % 60;
        f.Timestamp = t;
        all.push_back(f);
    }
    // Real and filler rows are interleaved only here, by Timestamp, since the fillers were
    // appended after all the real rows.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
    Json list = Json::array();
    for (const auto& r : all) list.push_back(ToJson(r));
    return list;
}

// The sites' slow logs, read from their ends; the lines of the window (two minutes of slack at
// its start), newest first.
Result<Json> slowHelp(const Window& w) {
    std::vector<Json> entries;
    auto sites = pub::GetMasterSiteIdAndName();
    if (!sites) return sites.err();
    {
        for (const auto& site : *sites) {
            // The site id becomes part of a file name, so an id that is not one plain path
            // component is skipped, without failing the other sites.
            if (!common::IsPlainComponent(site.SiteId)) continue;
            const std::string path = common::HostPath("/www/palisor/nginx/logs/" + site.SiteId + ".slow.log");
            (void)pub::ReadEachReverse(path, [&](std::string_view raw, int n) {
                auto f = pub::ParseSlowLogFields(raw);
                if (!f) return true;
                auto t = pub::ParseDateStr("%Y-%m-%d %H:%M:%S", f->when);
                if (!t) return n < kSlowStopLine;
                // A line outside the window is passed over without ending the read, because older
                // lines further up may still belong to it when the newest ones are later than end.
                if (*t < w.start - 120 || *t > w.end) return true;
                Json e = JsonRecord();
                e["timestamp"] = *t;
                e["ip"] = f->ip;
                e["server_name"] = f->server_name;
                e["method"] = f->method;
                e["uri"] = f->uri;
                e["times"] = f->times;
                e["domain"] = site.SiteName;
                entries.push_back(std::move(e));
                // The entry is stored before the limit is tested, so the line at which reading
                // stops is still part of the answer.
                return n < kSlowStopLine;
            });
        }
    }
    // Entries arrive site by site, so one sort over all of them is needed to get a common time
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        return a["timestamp"].get<int64_t>() > b["timestamp"].get<int64_t>();
    });
    Json list = Json::array();
    for (auto& e : entries) list.push_back(std::move(e));
    return list;
}

// Returns the table's full rows unchanged. An error is logged with the caller's text and also
// returned, so GetAllData still sees it.
Result<Json> RowsOfWindow(const char* table, const Window& w, const char* log_text) {
    auto rows = pub::M(table).Where("`time` >= ? AND `time` <= ?", w.start, w.end).Select();
    if (!rows) logging::Info(log_text, rows.err());
    return rows;
}

// A failed read is an error: the master would take zeros for the node's day.
Result<Json> countsHelp() {
    const std::string today = LocalDate(clock::Unix());
    Json total = JsonRecord();
    auto sum = [&today](const char* table) -> Result<int64_t> {
        // SUM over no rows is null; ifnull makes a day without traffic a real 0, distinct from a
        // failed read.
        auto v = pub::M(table).Field({"ifnull(SUM(request), 0) AS n"}).Where("`date` = ?", today).Find();
        if (!v) return Result<int64_t>(0, v.err());
        return v->is_object() ? IntAt(*v, "n") : 0;
    };
    auto requests = sum("request_total");
    if (!requests.ok()) return requests.err();
    auto malicious = sum("ip_intercept");
    if (!malicious.ok()) return malicious.err();
    // Counts each address once however many rows it has today, whereas the two sums above add up
    // requests.
    auto ips = pub::M("ip_total").Field({"COUNT(DISTINCT ip) AS n"}).Where("`date` = ?", today).Find();
    if (!ips) return ips.err();
    total["request_total"] = *requests;
    total["malicious_total"] = *malicious;
    total["ips_total"] = ips->is_object() ? IntAt(*ips, "n") : 0;
    return total;
}

// Gives 0 for a missing key, a value that is not a number, or an object argument that is no
// object, so callers need no checks of their own.
double Number(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

core::ResponsePtr Overview::GetAllData(const Json& data) {
    Window w;
    if (Err e = MapToStruct(data, w)) {
        std::fprintf(stdout, "%s\n", e.Error().c_str());
        std::fflush(stdout);
        return Fail(e);
    }
    // A part that could not be read fails the whole window, so the master asks for it again
    // instead of taking it as a quiet one.
    const std::pair<const char*, Result<Json>> parts[] = {
        {"map", mapHelp(w)},
        {"request", requestTotalHelp(w)},
        {"slow", slowHelp(w)},
        {"intercept", RowsOfWindow("totla_log", w, "获取拦截详情失败：")},
        {"block", RowsOfWindow("blocking_ip", w, "获取封锁详情失败：")},
        {"total", countsHelp()},
    };
    Json out = JsonRecord();
    for (const auto& [key, part] : parts) {
        if (!part.ok()) return Fail("获取统计数据失败：" + part.err().Error());
        out[key] = *part;
    }
    return Success(out);
}

core::ResponsePtr Overview::GetTodayCountData(const Json&) {
    auto counts = countsHelp();
    if (!counts.ok()) return Fail("获取统计数据失败：" + counts.err().Error());
    return Success(*counts);
}

core::ResponsePtr Overview::GetRealTimeNetinfo(const Json&) {
    uint64_t recv = 0, send = 0;
    // Adds the per-second rates of all listed network interfaces into one figure each way.
    for (const auto& n : pub::GetSystemInfo().NetIOList) {
        recv += n.RecvPerSecond;
        send += n.SentPerSecond;
    }
    // Starts as an empty object and stays so when the engine cannot be asked or answers something
    // else; Number then yields 0 for each figure and the network rates are still delivered.
    Json status = Json::object();
    if (auto s = pub::EngineGlobalStatus(); s && s->is_object()) status = (*s).value("msg", Json::object());
    Json out = JsonRecord();
    out["net_recv"] = recv;
    out["net_send"] = send;
    // The kind is checked first because value() throws on JSON that is not an object, and "msg"
    // may hold another kind.
    out["request_total"] = Number(status.is_object() ? status.value("today", Json::object()) : Json(), "req");
    out["proxy_time"] = Number(status, "proxy_time");
    out["recv_bytes"] = Number(status, "recv_bytes");
    out["send_bytes"] = Number(status, "send_bytes");
    out["qps"] = Number(status, "qps");
    return Success(out);
}

void RegisterOverviewHandlers(ClusterLower& agent) {
    // Static because the agent is given its address and calls it for later requests, long after
    // this function has returned.
    static Overview overview;
    agent.RegisterModule(&overview, "Overview",
                         {PL_METHOD(Overview, GetAllData), PL_METHOD(Overview, GetTodayCountData),
                          PL_METHOD(Overview, GetRealTimeNetinfo)});
}

}  // namespace pl::cluster_core
