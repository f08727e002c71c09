// Report: attack statistics over a time range (attacking addresses, kinds, paths) and the
// intercept rows of every attacked path.
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/report.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/params.h"
#include "public/dates.h"

namespace pl::modules {
namespace {

// The range of query_data; a missing or empty text is today.
Result<std::pair<int64_t, int64_t>> RangeOf(core::Request& r) {
    // Gives the start and end that both reports put into their time conditions. Errors come back
    // as a Result, so each handler can answer with them before it opens a database connection.
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return params.err();
    pub::ParamReader in(*params);
    const std::string query_data = in.Text("query_data");
    // Asked after Text, because the reader notes a problem while it reads the field.
    if (in.bad()) return Err("获取请求参数失败：" + in.problem());
    return pub::GetQueryTimestamp(query_data);
}

}  // namespace

// Runs three grouped counts over the same range on one connection and answers with them under
// type, ip and uri, each sorted with the largest count first.
core::ResponsePtr Report::AttackReportCount(core::Request& r) {
    auto range = RangeOf(r);
    if (!range.ok()) return core::Fail(range.err());
    const auto [start, end] = *range;
    auto out = pub::MySqlWithClose([start, end](db::MySql& c) -> Result<Json> {
        // Builds a fresh query at each call, so the grouping of one count does not leak into the
        // next. Both ends of the range are included.
        auto in_range = [&](std::vector<std::string> fields) {
            auto q = c.NewQuery().Table("totla_log").Field(fields);
            q.Where("time >= ?", start).Where("time <= ?", end);
            return q;
        };
        auto type = in_range({"risk_type", "count(*) as type_total"}).Group("risk_type").Order("type_total", "desc").Select();
        // Rows are grouped by ip alone, so the other columns need any_value to be accepted by
        // MySQL's full-group-by mode. The time and place shown come from an arbitrary row of that
        // address, not from its latest one.
        auto ip = in_range({"any_value(time) as time", "ip", "any_value(ip_country) as ip_country",
                            "any_value(ip_city) as ip_city", "any_value(ip_province) as ip_province",
                            "count(ip) as visits"})
                      .Group("ip")
                      .Order("visits", "desc")
                      .Select();
        auto uri = in_range({"uri", "count(*) as uri_total"}).Group("uri").Order("uri_total", "desc").Select();
        // Checked before the results are moved out below; with several failures the first in the
        // order type, ip, uri is reported.
        for (const auto* part : {&type, &ip, &uri})
            if (!part->ok()) return part->err();
        Json reply = JsonRecord();
        reply["type"] = std::move(*type);
        reply["ip"] = std::move(*ip);
        reply["uri"] = std::move(*uri);
        return reply;
    });
    if (!out.ok()) {
        logging::Info("获取攻击报表信息失败：", out.err());
        return core::Fail("获取攻击报表信息失败");
    }
    return core::Success(*out);
}

// Answers with an object keyed by path: two rows for /a and one for /b give
// {"/a":[r1,r2],"/b":[r3]}. A range without rows gives an empty object.
core::ResponsePtr Report::AttackReportUri(core::Request& r) {
    auto range = RangeOf(r);
    if (!range.ok()) return core::Fail(range.err());
    const auto [start, end] = *range;
    auto out = pub::MySqlWithClose([start, end](db::MySql& c) -> Result<Json> {
        // One read of the range grouped here, instead of one query per path.
        auto rows = c.NewQuery()
                        .Table("totla_log")
                        .Field({"id", "filter_rule", "time", "ip", "ip_country", "ip_city", "ip_province", "server_name",
                                "uri"})
                        .Where("time >= ?", start)
                        .Where("time <= ?", end)
                        .Select();
        if (!rows.ok()) return rows.err();
        Json by_uri = Json::object();
        for (auto& row : *rows) {
            // A copy, since the row itself is moved into the result a few lines further down.
            const Json u = row.value("uri", Json());
            // Object keys must be text, so a uri of another kind, or a missing one read as null,
            // is converted first.
            const std::string uri = u.is_string() ? u.get<std::string>() : pub::InterfaceToString(u);
            if (!by_uri.contains(uri)) by_uri[uri] = Json::array();
            by_uri[uri].push_back(std::move(row));
        }
        return by_uri;
    });
    // The database error goes to the log only; the client gets the general text.
    if (!out.ok()) {
        logging::Info("获取uri信息失败：", out.err());
        return core::Fail("获取uri信息失败");
    }
    return core::Success(*out);
}

}  // namespace pl::modules
