/*
 * Answers one chart request by laying out a row of zero points and passing that same array through
 * up to three QueryChartData calls: disk figures, traffic sums, then host figures. The first error
 * skips the queries after it and becomes the reply. The array is decoded into typed records before
 * it is sent, so the reply keeps their fields and number types. The two history tables are
 * filtered by Unix seconds, the traffic table by local date and minute texts.
 */
#include "modules/monitor.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/dates.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// Both fields start at zero or empty, which is how History recognises a parameter that was not
// sent.
struct HistoryParams {
    int64_t show_type = 0;
    std::string mountpoint;
    PL_RECORD(HistoryParams, PL_FIELD(show_type, "show_type"), PL_FIELD(mountpoint, "mountpoint"))
};

// Used twice: a default record supplies the zero filler, and the queried points are decoded back
// through it. Its keys must match the column aliases in the queries, such as `disk_read`, or a
// queried value would not reach its field.
struct HistoryPoint {
    double cpu = 0;
    double mem = 0;
    int64_t total_request = 0;
    uint64_t qps = 0;
    uint64_t resource_time = 0;
    uint64_t upload = 0;
    uint64_t download = 0;
    int64_t err_40x = 0, err_499 = 0, err_500 = 0, err_502 = 0, err_503 = 0, err_504 = 0;
    double disk_read = 0;
    double disk_write = 0;
    uint64_t disk_used = 0;
    int64_t create_time = 0;
    PL_RECORD(HistoryPoint, PL_FIELD(cpu, "cpu"), PL_FIELD(mem, "mem"), PL_FIELD(total_request, "total_request"),
              PL_FIELD(qps, "qps"), PL_FIELD(resource_time, "resource_time"), PL_FIELD(upload, "upload"),
              PL_FIELD(download, "download"), PL_FIELD(err_40x, "err_40x"), PL_FIELD(err_499, "err_499"),
              PL_FIELD(err_500, "err_500"), PL_FIELD(err_502, "err_502"), PL_FIELD(err_503, "err_503"),
              PL_FIELD(err_504, "err_504"), PL_FIELD(disk_read, "disk_read"), PL_FIELD(disk_write, "disk_write"),
              PL_FIELD(disk_used, "disk_used"), PL_FIELD(create_time, "create_time"))
};

// Local wall-clock text for a Unix time, needed because request_total keeps its time as separate
// date, hour and minute columns.
std::string LocalText(int64_t t, bool with_time) {
    const auto c = pub::TimeZone::Local().ToCivil(t);
    // With a four-digit year the longer form takes 19 characters plus the terminator, so it fits.
    char buf[32];
    if (with_time)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// Joins the three time columns into one datetime, so hour 9 and minute 7 give 09:07:00 of that
// date. History uses the same expression for the filter and for `create_time`, which keeps the
// selected rows and their timestamps in step.
constexpr const char* kMinuteOfRow = "str_to_date(concat(`date`, ' ', `hour`, ':', `minute`), '%Y-%m-%d %H:%i')";

}  // namespace

ResponsePtr Monitor::History(core::Request& r) {
    HistoryParams in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // A show_type sent as 0 gets the same reply as a missing one; other unknown values reach the
    // default case below.
    if (in.show_type == 0) return Fail("缺少参数：show_type");
    if (in.mountpoint.empty()) return Fail("缺少参数：mountpoint");
    int64_t span = 0;
    switch (in.show_type) {
        case 1: span = 3600; break;
        case 2: span = 86400; break;
        case 3: span = 604800; break;
        default: return Fail("获取图表数据失败：无效的show_type " + std::to_string(in.show_type));
    }
    const int64_t now = clock::Unix();
    // Rounds down to the full minute, also for a negative clock value. With now = 7265 the
    // remainder is 5 and minute is 7260; for an hour's span start is then 3660 and end 7200, so
    // the running minute is left out.
    const int64_t minute = now - ((now % 60) + 60) % 60;
    const int64_t start = minute - span, end = minute - 60;
    const std::vector<int64_t> section{start, end};
    const auto& tools = cluster_core::ToolsSingleton();

    Json points = Json::array();
    const Json zero = ToJson(HistoryPoint{});
    // Adds 59 zero points for an hour, 1439 for a day and 10079 for a week.
    for (int64_t i = 0; i < span / 60 - 1; ++i) points.push_back(zero);

    // A master keeps no history of its own host (nor its tables): its host figures stay zero.
    const bool own_host = cluster_core::ClusterState() != 1;
    Err e;
    if (own_host) {
        auto disk = pub::M("plwaf_disk_realtime_history");
        disk.Where("mountpoint = ?", in.mountpoint).WhereBetween("create_time", start, end);
        e = tools.QueryChartData(disk, section, points, "time_minute",
                                 {"ifnull(`read`, 0) as `disk_read`", "ifnull(`write`, 0) as `disk_write`",
                                  "ifnull(`used`, 0) as `disk_used`"},
                                 "create_time");
    }
    if (!e) {
        // The date range limits the days read, and the minute range then trims the first and last
        // day. Grouping adds up all rows of one minute, so a minute yields a single row.
        auto req = pub::M("request_total");
        req.ForceIndex("date_hour_minute")
            .Field({"sum(`request`) as `total_request`", "sum(`avg_proxy_time`) as `resource_time`",
                    "sum(`err_40x`) as `err_40x`", "sum(`err_499`) as `err_499`", "sum(`err_500`) as `err_500`",
                    "sum(`err_502`) as `err_502`", "sum(`err_503`) as `err_503`", "sum(`err_504`) as `err_504`",
                    std::string("unix_timestamp(") + kMinuteOfRow + ") as `create_time`"})
            .WhereBetween("date", LocalText(start, false), LocalText(end, false))
            .WhereBetween(kMinuteOfRow, LocalText(start, true), LocalText(end, true))
            .Group("date, hour, minute")
            .Order("date", "asc")
            .Order("hour", "asc")
            .Order("minute", "asc");
        // A sum over nothing but nulls is null in SQL; ifnull turns it into 0 so that the numeric
        // fields can be decoded.
        e = tools.QueryChartData(req, section, points, "time_minute",
                                 {"ifnull(`total_request`, 0) as `total_request`",
                                  "ifnull(`resource_time`, 0) as `resource_time`", "ifnull(`err_40x`, 0) as `err_40x`",
                                  "ifnull(`err_499`, 0) as `err_499`", "ifnull(`err_500`, 0) as `err_500`",
                                  "ifnull(`err_502`, 0) as `err_502`", "ifnull(`err_503`, 0) as `err_503`",
                                  "ifnull(`err_504`, 0) as `err_504`"},
                                 "create_time");
    }
    if (!e && own_host) {
        auto host = pub::M("plwaf_realtime_history");
        host.WhereBetween("create_time", start, end);
        e = tools.QueryChartData(host, section, points, "time_minute",
                                 {"ifnull(`cpu`, 0) as `cpu`", "ifnull(`mem`, 0) as `mem`", "ifnull(`qps`, 0) as `qps`",
                                  "ifnull(`download`, 0) as `download`", "ifnull(`upload`, 0) as `upload`"},
                                 "create_time");
    }
    if (e) return Fail("获取图表数据失败：" + e.Error());
    std::vector<HistoryPoint> out;
    if (auto de = FromJson(points, out)) return Fail("获取图表数据失败：" + de.Error());
    return Success(out);
}

void RegisterMonitor() {
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static Monitor instance;
    core::RegisterModule(&instance, "Monitor", {PL_METHOD(Monitor, History)});
}

}  // namespace pl::modules
