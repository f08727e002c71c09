#pragma once
// Live figures of one site (today's requests and blocked requests, current send and receive
// rates): from the engine's control listener, else from its statistics tables in MySQL.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/common/record.h"

namespace pl::pub {

// One site's figures as the live-data routes answer them.
struct SiteRealTimeInfo {
    std::string SiteId;
    int64_t AccessNum = 0;
    int64_t InterceptionNum = 0;
    int64_t RealTimeSend = 0;
    int64_t RealTimeRecv = 0;
    PL_RECORD(SiteRealTimeInfo, PL_FIELD(SiteId, "site_id"), PL_FIELD(AccessNum, "access_num"),
              PL_FIELD(InterceptionNum, "interception_num"), PL_FIELD(RealTimeSend, "real_time_send"),
              PL_FIELD(RealTimeRecv, "real_time_recv"))
};

// "request", "intercept", "send", "recv".
using SiteFigures = std::map<std::string, int64_t>;

// Today's local date ("2024-05-31") and the current hour.
std::pair<std::string, int> DayRange();

// The engine's figures (3 s), the database's when the engine gives none; the blocked count
// always from the database (cached 10 s per site). Nothing when the database fails.
std::optional<SiteFigures> GetSingleSiteAccess(const std::string& site_id);

// request from today's rows of request_total, send and recv from the site's newest row.
Result<SiteFigures> GetDataWithDatabase(const std::string& today, const std::string& site_id, SiteFigures figures);

// The record of a figures dictionary (zeros for none).
SiteRealTimeInfo ToRealTimeInfo(const std::string& site_id, const std::optional<SiteFigures>& figures);

// Taken for writing by the live-data tasks while they append to their shared result list.
std::shared_mutex& LiveFiguresLock();

}  // namespace pl::pub
