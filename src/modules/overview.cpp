// Overview: dashboard counters, live status, the newest intercepts and the attack map; the shared
// reply cache pattern and the registration of every Overview route.
#include "modules/overview.h"

#include <cmath>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/overview_internal.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db_helpers.h"
#include "public/params.h"
#include "public/http_post_by_token.h"
#include "public/process_control.h"
#include "public/system/system.h"
#include "types/site_id_and_name.h"

namespace pl::modules {

namespace overview_detail {

// Month and day are padded with zeros, as in 2024-03-05, so that these texts compare in calendar
// order and match a date column. The text takes 10 characters and the terminator, which fits the
// 16 bytes.
std::string LocalDate(int64_t unix_seconds) {
    const auto c = pub::TimeZone::Local().ToCivil(unix_seconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// Answers from the cache or runs fn and stores its value for lifetime seconds. An error is logged
// in full, while the browser gets only fail_text. Errors are not stored, so the next request tries
// again. fn runs before this returns, which is why callers may capture their locals by reference.
core::ResponsePtr Cached(const std::string& key, int64_t lifetime, const std::function<Result<Json>()>& fn,
                         std::string_view log_text, std::string_view fail_text) {
    if (auto hit = cache::Get(key)) return core::Success(*hit);
    auto value = fn();
    if (!value.ok()) {
        logging::Info(log_text, value.err());
        return core::Fail(std::string(fail_text));
    }
    (void)cache::Set(key, *value, lifetime);
    return core::Success(*value);
}

// Hands fn the connection as the base type db::Connection, so helpers such as NewestIntercepts
// need not know the MySQL type. The reference is meant for the length of the call: fn returns
// finished Json, not a query to run later.
Result<Json> WithMySql(const std::function<Result<Json>(db::Connection&)>& fn) {
    return pub::MySqlWithClose([&fn](db::MySql& conn) { return fn(conn); });
}

// Sets refused only when the parameter is bad and never resets it, so the caller passes in an
// empty reply and has to test it before using the text.
std::string TextParam(const Json& params, const char* key, core::ResponsePtr& refused) {
    pub::ParamReader in(params);
    std::string text = in.Text(key);
    if (in.bad()) refused = in.Refuse();
    return text;
}

// Returns the engine's answer undecoded, because the callers treat trouble differently: realTime
// turns any failure into zeros, while Count and NginxCount carry on without an answer but fail on
// one that is not JSON.
Result<std::string> GlobalStatusBody() {
    return pub::HttpPostByToken(pub::EngineControlUrl("/get_global_status"), 15);
}

// A missing key, a null and a number sent as text such as "12" all read as 0.
double NumberOr0(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// Shared by Infos and MaliciousInfo, so a change to the columns shows in both replies. Rows with
// an equal time have no fixed order among themselves.
Result<Json> NewestIntercepts(db::Connection& conn, int64_t n) {
    return conn.NewQuery()
        .Table("totla_log")
        .Field({"id", "time", "ip", "ip_city", "ip_country", "action", "ip_province", "request_uri", "host",
                "risk_type"})
        .Order("time", "desc")
        .Limit({n})
        .Select();
}

}  // namespace overview_detail

namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace overview_detail;

// The log text ends in a colon because the error is appended to it; the reply text stands alone
// and gives no detail away.
constexpr const char* kStatsFailLog = "获取统计数据失败：";
constexpr const char* kStatsFail = "获取统计数据失败";

// The figures of a decoded status reply's msg object.
LiveFigures FiguresOf(const Json& msg) {
    LiveFigures f;
    // A msg that is not an object, such as an error text, leaves all figures at 0. The request
    // count is the one figure read from the nested today object; the others sit directly in msg.
    if (!msg.is_object()) return f;
    f.proxy_time = NumberOr0(msg, "proxy_time");
    f.recv_bytes = NumberOr0(msg, "recv_bytes");
    f.send_bytes = NumberOr0(msg, "send_bytes");
    f.qps = NumberOr0(msg, "qps");
    auto today = msg.find("today");
    if (today != msg.end() && today->is_object()) f.request_total = NumberOr0(*today, "req");
    return f;
}

// A figure as the browser gets it: whole numbers without a fraction.
Json Figure(double v) {
    // Below 9e15, which is under 2^53, a double holds whole numbers exactly and the cast to
    // int64_t is in range. So 42.0 becomes 42, while 3.5 and values too large or not finite stay
    // doubles.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return Json(static_cast<int64_t>(v));
    return Json(v);
}

// The first row's column of a query that may fail (a failure reads as no row).
Json FirstValue(Result<Json> row, const char* column) {
    // Gives null for a failed query, for a result that is not a row and for a missing column.
    // Callers that must tell a failure from an empty day test ok() before they come here.
    if (!row.ok() || !row->is_object()) return nullptr;
    auto it = row->find(column);
    return it == row->end() ? Json(nullptr) : *it;
}

}  // namespace

// A failed call, a reply that is not a JSON object and a missing msg all end as zeros. The status
// field is not looked at, unlike in Count, so a caller can't tell an idle engine from a silent
// one.
LiveFigures Overview::realTime() {
    auto body = GlobalStatusBody();
    if (!body.ok()) return {};
    auto reply = JsonDecode(*body);
    if (!reply.ok() || !reply->is_object()) return {};
    auto msg = reply->find("msg");
    return msg == reply->end() ? LiveFigures{} : FiguresOf(*msg);
}

// Reads the day's figures from MySQL, then raises the request count to the engine's if that is
// higher. It does not go through Cached because the second step has its own rules: no answer from
// the engine is tolerated, an undecodable one fails the request. Only the merged record is cached.
ResponsePtr Overview::Count(core::Request& r) {
    if (auto hit = cache::Get("OverView__Count")) return Success(*hit);
    const std::string today = LocalDate(clock::Unix());
    auto rec = WithMySql([&today](db::Connection& c) -> Result<Json> {
        auto malicious_row =
            c.NewQuery().Table("ip_intercept").Field({"sum(request) as `total`"}).Where("date", today).Find();
        if (!malicious_row.ok()) return malicious_row.err();
        const Json malicious = FirstValue(std::move(malicious_row), "total");
        // SUM over no rows is NULL in MySQL; ifnull turns that into 0 for a day without traffic.
        auto sums = c.NewQuery()
                        .Table("request_total")
                        .Field({"ifnull(SUM(proxy_count), 0) as `proxy_total`", "ifnull(SUM(request), 0) as `request_total`"})
                        .Where("date", today)
                        .Find();
        if (!sums.ok()) return sums.err();
        auto sites = pub::GetMasterSiteIdAndName();
        if (!sites.ok()) return sites.err();
        // The average is not summed like the other figures but taken from the day's row with the
        // highest id.
        auto newest =
            c.NewQuery().Table("request_total").Field({"avg_proxy_time"}).Where("date", today).Order("id", "desc").Find();
        if (!newest.ok()) return newest.err();
        Json out = JsonRecord();
        // sums is passed as a copy because the next line reads it again; newest is read once and
        // can be moved.
        out["request_total"] = pub::InterfaceToInt(FirstValue(sums, "request_total"));
        out["proxy_total"] = pub::InterfaceToInt(FirstValue(sums, "proxy_total"));
        out["server_total"] = static_cast<int64_t>(sites->size());
        out["malicious_total"] = pub::InterfaceToInt(malicious);
        out["avg_proxy_time"] = pub::InterfaceToInt(FirstValue(std::move(newest), "avg_proxy_time"));
        return out;
    });
    if (!rec.ok()) {
        logging::Info(kStatsFailLog, rec.err());
        return Fail(kStatsFail);
    }
    if (auto body = GlobalStatusBody(); body.ok()) {
        auto reply = JsonDecode(*body);
        if (!reply.ok()) return Fail(reply.err());
        // The status must be the JSON value true; otherwise the figures from the database stand as
        // they are.
        if (reply->is_object() && reply->value("status", Json()) == Json(true)) {
            auto msg = reply->find("msg");
            if (msg != reply->end() && msg->is_object()) {
                auto today = msg->find("today");
                if (today != msg->end() && today->is_object()) {
                    const Json x = today->value("req", Json(0));
                    // The larger count wins: with 1200 in the table and 1250 from the engine the
                    // reply says 1250, with 1190 from the engine it stays at 1200.
                    if ((*rec)["request_total"].get<int64_t>() < pub::InterfaceToInt(x)) (*rec)["request_total"] = x;
                }
            }
        }
    }
    (void)cache::Set("OverView__Count", *rec, 3);
    return Success(*rec);
}

// Builds the reply from three parts with caches of their own: slow requests for 60 s, system
// information and counters for 2 s each. A failure in one part fails the reply, but parts stored
// before it stay cached and are not built again on a quick retry.
ResponsePtr Overview::CountInfo(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    ResponsePtr refused;
    const std::string sites = TextParam(*params, "sites", refused);
    if (refused) return refused;

    Json out = JsonRecord();
    // The slow part depends on the site, so its key carries the parameter; the other two parts are
    // the same for every request and share one key each.
    const std::string slow_key = "OverView__SlowRequest_" + sites;
    if (auto hit = cache::Get(slow_key)) {
        out["slow"] = *hit;
    } else {
        // Without a site there is no log to read: the part is an empty list, and it is cached like
        // any other.
        auto slow = sites.empty() ? Result<Json>(Json::array()) : slowRequest(sites);
        if (!slow.ok()) return Fail("获取慢请求失败：" + slow.err().Error());
        (void)cache::Set(slow_key, *slow, 60);
        out["slow"] = std::move(*slow);
    }
    if (auto hit = cache::Get("OverView__sysInfo")) {
        out["sys"] = *hit;
    } else {
        Json sys = ToJson(pub::GetSystemInfo());
        (void)cache::Set("OverView__sysInfo", sys, 2);
        out["sys"] = std::move(sys);
    }
    if (auto hit = cache::Get("OverView__CountInfo")) {
        out["count"] = *hit;
    } else {
        const LiveFigures live = realTime();
        const std::string today = LocalDate(clock::Unix());
        auto db = WithMySql([&today](db::Connection& c) -> Result<Json> {
            auto malicious_row =
                c.NewQuery().Table("ip_intercept").Field({"sum(request) as `total`"}).Where("date", today).Find();
            if (!malicious_row.ok()) return malicious_row.err();
            const Json malicious = FirstValue(std::move(malicious_row), "total");
            auto sum = c.NewQuery()
                           .Table("request_total")
                           .Field({"ifnull(SUM(request), 0) as `request_total`"})
                           .Where("date", today)
                           .Find();
            if (!sum.ok()) return sum.err();
            Json v = JsonRecord();
            // Kept as a double because std::max below needs both arguments of one type, and
            // live.request_total is a double.
            v["request_total"] = pub::InterfaceToFloat64(FirstValue(std::move(sum), "request_total"));
            v["malicious_total"] = pub::InterfaceToInt(malicious);
            return v;
        });
        if (!db.ok()) {
            // Zeros would read as a quiet day.
            logging::Info(kStatsFailLog, db.err());
            return Fail(kStatsFail);
        }
        Json count = JsonRecord();
        // When the engine is silent, live.request_total is 0 and the database's sum wins.
        count["request_total"] = Figure(std::max((*db)["request_total"].get<double>(), live.request_total));
        count["malicious_total"] = (*db)["malicious_total"];
        count["proxy_time"] = Figure(live.proxy_time);
        count["recv_bytes"] = Figure(live.recv_bytes);
        count["send_bytes"] = Figure(live.send_bytes);
        count["qps"] = Figure(live.qps);
        (void)cache::Set("OverView__CountInfo", count, 2);
        out["count"] = std::move(count);
    }
    return Success(out);
}

ResponsePtr Overview::Infos(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    ResponsePtr refused;
    const std::string start_time = TextParam(*params, "start_time", refused);
    if (refused) return refused;
    // Checked before the text becomes part of a cache key and a query, so only an empty value or a
    // parsed date gets further. Empty selects Trend24h, a date selects TrendOfDay, and each date
    // is cached under its own key.
    if (!start_time.empty() && !pub::ParseCivil("%Y-%m-%d", start_time).ok()) return Fail("时间格式错误");
    return Cached(
        "OverView__Infos" + start_time, 2,
        [&start_time]() {
            return WithMySql([&start_time](db::Connection& c) -> Result<Json> {
                auto intercept = NewestIntercepts(c, 20);
                if (!intercept.ok()) return intercept.err();
                auto trend = start_time.empty() ? Trend24h(c, true) : TrendOfDay(c, start_time);
                if (!trend.ok()) return trend.err();
                Json out = JsonRecord();
                out["intercept"] = std::move(*intercept);
                out["request"] = ToJson(*trend);
                return out;
            });
        },
        "获取拦截详情+请求趋势失败：", "获取拦截详情+请求趋势失败");
}

// Asks the engine on each call, with no cache. No answer still gives a success with zeros, but an
// answer that is not JSON gives an error.
ResponsePtr Overview::NginxCount(core::Request& r) {
    Json out = JsonRecord();
    auto body = GlobalStatusBody();
    LiveFigures f;
    if (body.ok()) {
        auto reply = JsonDecode(*body);
        if (!reply.ok()) return Fail(reply.err());
        if (reply->is_object())
            if (auto msg = reply->find("msg"); msg != reply->end()) f = FiguresOf(*msg);
    }
    out["proxy_time"] = Figure(f.proxy_time);
    out["recv_bytes"] = Figure(f.recv_bytes);
    out["send_bytes"] = Figure(f.send_bytes);
    out["qps"] = Figure(f.qps);
    return Success(out);
}

// The same 20 rows as the intercept part of Infos, but held for 60 s instead of 2 s, so the two
// can differ for up to a minute.
ResponsePtr Overview::MaliciousInfo(core::Request& r) {
    return Cached(
        "OverView__MaliciousInfo", 60, [] { return WithMySql([](db::Connection& c) { return NewestIntercepts(c, 20); }); },
        "获取恶意访问详情失败：", "获取恶意访问详情失败");
}

ResponsePtr Overview::AttackMap(core::Request& r) {
    return Cached(
        "OverView__GetAttackMap", 60,
        [] {
            return WithMySql([](db::Connection& c) -> Result<Json> {
                // Both queries start at the same local date, 30 days back, so the list and the map
                // cover the same period.
                const std::string since = the_other_day(30);
                auto top = c.NewQuery()
                               .Table("ip_intercept")
                               .Field({"any_value(date) as date", "any_value(ip) as ip", "any_value(country) as country",
                                       "any_value(city) as city", "any_value(province) as province",
                                       "request  as visits"})
                               .Where("date >= ?", since)
                               .Order("visits", "desc")
                               .Limit({500})
                               .Select();
                if (!top.ok()) return top.err();
                // One row per country with its requests summed. The date is not grouped, so
                // any_value picks one from the group, as MySQL requires under ONLY_FULL_GROUP_BY;
                // it says nothing about when the requests came.
                auto map = c.NewQuery()
                               .Table("ip_intercept")
                               .Field({"any_value(date) as date", "any_value(country) as country",
                                       "sum(request) as visits"})
                               .Where("date >= ?", since)
                               .Group("country")
                               .Order("visits", "desc")
                               .Limit({5000})
                               .Select();
                if (!map.ok()) return map.err();
                Json out = JsonRecord();
                // The limit of 500 applies to the rows read; merging them by ip can leave fewer
                // entries.
                out["top"] = aggregateData(*top);
                out["map"] = std::move(*map);
                return out;
            });
        },
        "获取攻击地图失败：", "获取攻击地图失败");
}

// The static is built at the first call and lives to the end of the program, so the pointer given
// to RegisterModule stays valid and all callers share one ip_path.
Overview& OverviewInstance() {
    static Overview instance;
    return instance;
}

void RegisterOverview() {
    Overview& o = OverviewInstance();
    // Set before the routes are registered, so no handler can run while ip_path is still empty.
    o.ip_path = common::AbsPath("./config/ip_info.json");
    core::RegisterModule(&o, "Overview",
                         {PL_METHOD(Overview, Count), PL_METHOD(Overview, CountInfo), PL_METHOD(Overview, Infos),
                          PL_METHOD(Overview, NginxCount), PL_METHOD(Overview, MaliciousInfo),
                          PL_METHOD(Overview, AttackMap), PL_METHOD(Overview, Restart),
                          PL_METHOD(Overview, ErrorRequest), PL_METHOD(Overview, WebsiteFlow),
                          PL_METHOD(Overview, BackToSource), PL_METHOD(Overview, SlowRequest),
                          PL_METHOD(Overview, InterceptPage), PL_METHOD(Overview, Map),
                          PL_METHOD(Overview, MapNewBranch), PL_METHOD(Overview, MapNewTotal),
                          PL_METHOD(Overview, SetIpAddress), PL_METHOD(Overview, GetHelpConfig),
                          PL_METHOD(Overview, ClusterOverView), PL_METHOD(Overview, Test), PL_METHOD(Overview, Test1)});
}

}  // namespace pl::modules

namespace pl::modules {

// The console replaces itself shortly after this reply leaves.
core::ResponsePtr Overview::Restart(core::Request& r) {
    // The success reply is built only after this returns, so RestartSelf has to schedule the
    // restart and not carry it out on the spot.
    pub::Process().RestartSelf();
    return core::Success("重启成功");
}

}  // namespace pl::modules
