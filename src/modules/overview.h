#pragma once
// The handler type Overview under /api/overview/: the dashboard of a single console (counters,
// live status, per-minute charts, slow requests), the intercept page, the request and attack maps
// and the per-site statistics, all read from the engine's statistics tables in MySQL.
//
// Every route caches its whole reply for a few seconds to a minute under a key that begins
// "OverView__" or "InterceptPage__"; a cached reply is answered without a query or an engine call.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/json_fwd.h"
#include "core/response.h"
#include "types/overview_request.h"

namespace pl::core {
struct Request;
}
namespace pl::db {
class Connection;
}

namespace pl::modules {

// The engine's live figures; 0 where the engine did not answer.
struct LiveFigures {
    double request_total = 0;  // the engine's request count of the day
    double proxy_time = 0;
    double recv_bytes = 0;
    double send_bytes = 0;
    double qps = 0;
};

struct Overview {
    std::string ip_path;  // ./config/ip_info.json, the server's own map coordinates

    // ---- dashboard counters and live status ----
    core::ResponsePtr Count(core::Request& r);
    core::ResponsePtr CountInfo(core::Request& r);
    core::ResponsePtr Infos(core::Request& r);
    core::ResponsePtr NginxCount(core::Request& r);
    core::ResponsePtr MaliciousInfo(core::Request& r);
    core::ResponsePtr AttackMap(core::Request& r);
    core::ResponsePtr Restart(core::Request& r);

    // ---- per-minute charts and slow requests ----
    core::ResponsePtr ErrorRequest(core::Request& r);
    core::ResponsePtr WebsiteFlow(core::Request& r);
    core::ResponsePtr BackToSource(core::Request& r);
    core::ResponsePtr SlowRequest(core::Request& r);

    // ---- intercept page ----
    core::ResponsePtr InterceptPage(core::Request& r);

    // ---- maps and per-site statistics ----
    core::ResponsePtr Map(core::Request& r);
    core::ResponsePtr MapNewBranch(core::Request& r);
    core::ResponsePtr MapNewTotal(core::Request& r);
    core::ResponsePtr SetIpAddress(core::Request& r);
    core::ResponsePtr GetHelpConfig(core::Request& r);

    // ---- cluster master ----
    // Every node at once: today's totals, trend, newest intercepts and slow requests, map, the
    // nodes' summed live figures and the node list.
    core::ResponsePtr ClusterOverView(core::Request& r);
    // The console's own live figures (test1: with the host's network rates).
    core::ResponsePtr Test(core::Request& r);
    core::ResponsePtr Test1(core::Request& r);

    // ---- helpers other dashboards share ----
    // The engine's live figures (never fails).
    static LiveFigures realTime();
    // (today YYYY-MM-DD, current hour), local.
    static std::pair<std::string, int> day_range();
    // The local date n days before now.
    static std::string the_other_day(int64_t n);
    // (the date n days before t, the n dates after it up to t's date), in the zone of `utc`
    // (false: local).
    static std::pair<std::string, std::vector<std::string>> the_other_day_new(int64_t t, int64_t n, bool utc);
    // One record per minute: the records of a minute added up; newest first.
    static std::vector<types::OverViewRequest> aggregateData1(const std::vector<types::OverViewRequest>& in);
    // 60 minute rows (maps with data_m) for the last hour, newest minute of the day first; the
    // counters of a missing minute are 0.
    static Json completeMissingData(const Json& rows, const std::vector<std::string>& counters);
    // A whole day of minutes: kind 1 today from 00:00 to the latest minute, else yesterday from
    // the earliest minute to 23:59. Newest first. `in` is not empty.
    static std::vector<types::OverViewRequest> completeMissingDataStruct(std::vector<types::OverViewRequest> in,
                                                                         int kind);
    static std::vector<types::OverViewRequest> completeMissingDataStruct_New(std::vector<types::OverViewRequest> in,
                                                                             int kind, const std::string& date);
    // IP rows merged by ip (visits summed, first row kept), most visits first.
    static Json aggregateData(const Json& rows);
    // The last 20 lines of a site's slow log as entries, latest first; [] for a value that is not
    // a site id; the error of a failed read of the sites.
    static Result<Json> slowRequest(const std::string& site);
};

// Parses one line of a site's slow log; false for a line without seven fields.
bool ParseSlowLogLine(std::string_view line, const std::string& site, Json& entry);

// The registered instance.
Overview& OverviewInstance();

// Registers the routes of Overview. Call once at start.
void RegisterOverview();

}  // namespace pl::modules
