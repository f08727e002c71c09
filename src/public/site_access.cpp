/*
 * Gathers the request, blocked and traffic figures of one site. GetSingleSiteAccess asks the
 * engine over HTTP first and turns to the database when the reply is not usable. The blocked count
 * comes from a briefly cached database row in both cases. No result means the figures could not be
 * obtained, and ToRealTimeInfo turns that into an info holding only the site id. LiveFiguresLock
 * hands out one process-wide lock that the functions here do not take themselves.
 */
#include "public/site_access.h"

#include <cstdio>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/http_types.h"
#include "core/logging/logging.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/http_post_by_token.h"

namespace pl::pub {
namespace {

constexpr int kEngineTimeoutSeconds = 3;
constexpr int64_t kInterceptCacheSeconds = 10;

// Zero padding keeps the text in the form the date columns are compared with. The ten characters
// of a four-digit year's date fit the buffer with room to spare.
std::string DateText(int64_t unix_seconds) {
    const CivilTime c = TimeZone::Local().ToCivil(unix_seconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// The engine's reply when it is the expected one: status true, msg with today.req and rates.
std::optional<SiteFigures> FromEngine(const std::string& site_id) {
    // The id is escaped, so characters such as "&" stay part of its value.
    auto body = HttpPostByToken(EngineControlUrl("/get_site_status?server_name=" + core::QueryEscape(site_id)),
                                kEngineTimeoutSeconds);
    if (!body.ok()) return std::nullopt;
    auto reply = JsonDecode(*body);
    if (!reply.ok() || !reply->is_object()) return std::nullopt;
    // The conditional yields a temporary copy in both cases, and binding it to the const reference
    // keeps it alive to the end of the function.
    const Json& status = reply->contains("status") ? (*reply)["status"] : Json();
    if (!status.is_boolean() || !status.get<bool>()) return std::nullopt;
    // A missing "msg" reads as null here and is refused by the object test that follows.
    const Json& msg = (*reply)["msg"];
    if (!msg.is_object()) return std::nullopt;
    // Missing and null count as 0, but a value of another type gives nothing and so rejects the
    // whole reply. The contains test must come first, since a const object may not be indexed with
    // an absent key.
    const auto num = [](const Json& obj, const char* key) -> std::optional<int64_t> {
        if (!obj.is_object() || !obj.contains(key)) return 0;
        const Json& v = obj[key];
        if (v.is_null()) return 0;
        if (!v.is_number()) return std::nullopt;
        return InterfaceToInt64(v);
    };
    auto req = num(msg.contains("today") ? msg["today"] : Json(), "req");
    auto send = num(msg, "send_bytes");
    auto recv = num(msg, "recv_bytes");
    if (!req || !send || !recv) return std::nullopt;
    // The engine's figures carry no blocked count; GetSingleSiteAccess replaces this 0.
    return SiteFigures{{"request", *req}, {"intercept", 0}, {"send", *send}, {"recv", *recv}};
}

// The row {intercept} of today's blocked requests; null when the database fails.
Json InterceptRow(const std::string& site_id) {
    const std::string key = "IP_INTERCEPT__" + site_id;
    if (auto hit = cache::Get(key)) return *hit;
    // One second before the start of today falls on yesterday, so "date>?" leaves the rows from
    // today on.
    const std::string yesterday = DateText(ZeroTimestamp(clock::Unix()) - 1);
    auto row = MySqlWithClose([&](db::MySql& conn) -> Result<Json> {
        return conn.NewQuery()
            .Table("ip_intercept")
            .Field({"sum(request) as intercept"})
            .Where("server_name=? AND date>?", site_id, yesterday)
            .Find();
    });
    // A failure is not cached, so the next call asks the database again. InterceptOf counts the
    // null returned here as 0, so the other figures are still delivered.
    if (!row.ok()) return Json();
    (void)cache::Set(key, *row, kInterceptCacheSeconds);
    return *row;
}

// The blocked count of a row: 0 for none or null; nothing when it is no number.
std::optional<int64_t> InterceptOf(const Json& row) {
    if (!row.is_object() || !row.contains("intercept")) return 0;
    const Json& v = row["intercept"];
    if (v.is_null()) return 0;
    if (v.is_number()) return InterfaceToInt64(v);
    // A sum may arrive as text. "12" gives 12 and "12.0" does too, while "12abc" stops after two
    // of five characters and gives nothing; stod throws on empty text, which ends the same way.
    if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        try {
            size_t used = 0;
            const double d = std::stod(t, &used);
            if (used == t.size()) return static_cast<int64_t>(d);
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace

// Date and hour come from one reading of the clock, so they match even around midnight.
std::pair<std::string, int> DayRange() {
    const int64_t now = clock::Unix();
    return {DateText(now), TimeZone::Local().ToCivil(now).hour};
}

// figures is the function's own copy, which the lambda fills in. After an error the caller gets
// only the error and its own figures are unchanged; "intercept" passes through as given.
Result<SiteFigures> GetDataWithDatabase(const std::string& today, const std::string& site_id, SiteFigures figures) {
    auto done = MySqlWithClose([&](db::MySql& conn) -> Result<Json> {
        auto total = conn.NewQuery()
                         .Table("request_total")
                         .Field({"ifnull(SUM(request), 0) as request_total"})
                         .Where("date=? AND server_name=?", today, site_id)
                         .Find();
        if (!total.ok()) {
            logging::Info("44：", total.err());
            return total.err();
        }
        figures["request"] = total->is_object() ? InterfaceToInt64(total->value("request_total", Json(0))) : 0;
        // The row with the highest id supplies the traffic values. They are taken as they stand,
        // not summed, and the row need not be from today.
        auto newest = conn.NewQuery()
                          .Table("request_total")
                          .Field({"sec_send_bytes", "sec_receive_bytes"})
                          .Where("server_name=?", site_id)
                          .Order("id", "desc")
                          .Limit({1})
                          .Find();
        if (!newest.ok()) {
            logging::Info("22：", newest.err());
            return newest.err();
        }
        // A site without any row gets zeros instead of the values passed in.
        figures["send"] = 0;
        figures["recv"] = 0;
        if (newest->is_object()) {
            figures["send"] = InterfaceToInt64(newest->value("sec_send_bytes", Json(0)));
            figures["recv"] = InterfaceToInt64(newest->value("sec_receive_bytes", Json(0)));
        }
        // The lambda has to return a Json; this null only signals success, as the results are
        // already in figures.
        return Json(nullptr);
    });
    if (!done.ok()) {
        logging::Info("网站统计信息失败：", done.err());
        return done.err();
    }
    return figures;
}

std::optional<SiteFigures> GetSingleSiteAccess(const std::string& site_id) {
    SiteFigures figures{{"request", 0}, {"intercept", 0}, {"send", 0}, {"recv", 0}};
    const std::string today = DayRange().first;
    if (auto engine = FromEngine(site_id)) {
        figures = *engine;
    } else {
        auto db = GetDataWithDatabase(today, site_id, figures);
        if (!db.ok()) return std::nullopt;
        figures = *db;
    }
    auto blocked = InterceptOf(InterceptRow(site_id));
    // Reached when the row holds a blocked count that is no number; the figures already gathered
    // are then dropped too.
    if (!blocked) return std::nullopt;
    figures["intercept"] = *blocked;
    return figures;
}

// Without figures the other fields keep their defaults; a key absent from the map gives 0.
SiteRealTimeInfo ToRealTimeInfo(const std::string& site_id, const std::optional<SiteFigures>& figures) {
    SiteRealTimeInfo info;
    info.SiteId = site_id;
    if (!figures) return info;
    const auto at = [&](const char* key) {
        auto it = figures->find(key);
        return it == figures->end() ? int64_t{0} : it->second;
    };
    info.AccessNum = at("request");
    info.InterceptionNum = at("intercept");
    info.RealTimeSend = at("send");
    info.RealTimeRecv = at("recv");
    return info;
}

// The static is created on the first call, even when threads race for it, and each caller gets the
// same mutex.
std::shared_mutex& LiveFiguresLock() {
    static std::shared_mutex mu;
    return mu;
}

}  // namespace pl::pub
