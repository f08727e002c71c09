#include "public/site_access.h"

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/http_post_by_token.h"
#include "core/http_types.h"

namespace pl::pub {
namespace {

constexpr int kSiteStatusTimeout = 3;
constexpr int64_t kInterceptLifetime = 10;

std::string Date(int64_t unix_seconds) {
    const CivilTime c = TimeZone::Local().ToCivil(unix_seconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

int64_t IntOf(const Json& v) {
    if (!v.is_number()) return 0;
    return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
}

}  // namespace

// request, send and recv from the statistics tables.
Result<SiteFigures> GetDataWithDatabase(const std::string& today, const std::string& site_id, SiteFigures figures) {
    auto r = MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        auto total = c.NewQuery()
                         .Table("request_total")
                         .Field({"ifnull(SUM(request), 0) AS request_total"})
                         .Where("date = ? AND server_name = ?", today, site_id)
                         .Find();
        if (!total) {
            logging::Info("44：", total.err());
            return total.err();
        }
        figures["request"] = total->is_object() ? IntOf(total->value("request_total", Json(0))) : 0;
        auto rates = c.NewQuery()
                         .Table("request_total")
                         .Field({"sec_send_bytes", "sec_receive_bytes"})
                         .Where("server_name = ?", site_id)
                         .Order("id", "desc")
                         .Limit({1})
                         .Find();
        if (!rates) {
            logging::Info("22：", rates.err());
            return rates.err();
        }
        if (rates->is_object()) {
            figures["send"] = IntOf(rates->value("sec_send_bytes", Json(0)));
            figures["recv"] = IntOf(rates->value("sec_receive_bytes", Json(0)));
        }
        return Json(nullptr);
    });
    if (!r) {
        logging::Info("网站统计信息失败：", r.err());
        return r.err();
    }
    return figures;
}

namespace {

// Blocked requests of the site since yesterday's date; the row is cached 10 s per site.
int64_t Intercepts(const std::string& site_id) {
    const std::string key = "IP_INTERCEPT__" + site_id;
    if (auto cached = cache::Get(key)) return IntOf(*cached);
    const std::string yesterday = Date(ZeroTimestamp() - 1);
    auto r = MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        auto row = c.NewQuery()
                       .Table("ip_intercept")
                       .Field({"SUM(request) AS intercept"})
                       .Where("server_name = ? AND date > ?", site_id, yesterday)
                       .Find();
        if (!row) return row.err();
        return row->is_object() ? row->value("intercept", Json(0)) : Json(0);
    });
    const int64_t n = r ? IntOf(*r) : 0;
    if (r) (void)cache::Set(key, Json(n), kInterceptLifetime);
    return n;
}

}  // namespace

std::pair<std::string, int> DayRange() {
    const int64_t now = clock::Unix();
    return {Date(now), TimeZone::Local().ToCivil(now).hour};
}

std::optional<SiteFigures> GetSingleSiteAccess(const std::string& site_id) {
    SiteFigures figures{{"request", 0}, {"intercept", 0}, {"send", 0}, {"recv", 0}};
    const std::string today = DayRange().first;
    bool engine = false;
    auto body = HttpPostByToken(EngineControlUrl("/get_site_status?server_name=" + core::QueryEscape(site_id)),
                                kSiteStatusTimeout);
    if (body) {
        auto reply = JsonDecode(*body);
        if (reply && reply->is_object() && reply->value("status", Json(false)) == Json(true) &&
            (*reply)["msg"].is_object()) {
            const Json& msg = (*reply)["msg"];
            const Json today_part = msg.value("today", Json::object());
            figures["request"] = today_part.is_object() ? IntOf(today_part.value("req", Json(0))) : 0;
            figures["send"] = IntOf(msg.value("send_bytes", Json(0)));
            figures["recv"] = IntOf(msg.value("recv_bytes", Json(0)));
            engine = true;
        }
    }
    if (!engine) {
        auto filled = GetDataWithDatabase(today, site_id, figures);
        if (!filled) return std::nullopt;
        figures = *filled;
    }
    figures["intercept"] = Intercepts(site_id);
    return figures;
}

SiteRealTimeInfo ToRealTimeInfo(const std::string& site_id, const std::optional<SiteFigures>& figures) {
    SiteRealTimeInfo info;
    info.SiteId = site_id;
    if (!figures) return info;
    auto at = [&figures](const char* key) -> int64_t {
        auto it = figures->find(key);
        return it == figures->end() ? 0 : it->second;
    };
    info.AccessNum = at("request");
    info.InterceptionNum = at("intercept");
    info.RealTimeSend = at("send");
    info.RealTimeRecv = at("recv");
    return info;
}

std::shared_mutex& LiveFiguresLock() {
    static std::shared_mutex mu;
    return mu;
}

}  // namespace pl::pub
