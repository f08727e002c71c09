#pragma once
// What the console reports to its vendor's cloud and the one list it takes from it: the version
// check, the activity report, the valid-domains report, the block-log report in batches, the
// shared malicious-IP list and the nginx error-log report.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

struct LatestVersionInfo {
    std::string version = "-1";
    std::string description = "获取最新版本信息失败";
    int64_t create_time = 0;
};

// The newest version the vendor offers; on failure the prepared values and the error.
Result<LatestVersionInfo> LatestVersion(int timeout_seconds);

// Whether latest is newer than current: parts compared as numbers from the left, a missing part
// counts as 0 ("1.2" < "1.2.2", "3.0" == "3.0.0", "1.10" > "1.9").
bool CompareVersion(const std::string& current, const std::string& latest);

// A site as the activity report counts it (the site registry fills it).
struct DailySite {
    int64_t add_time = 0;
    int64_t run_mode = 0;
    std::vector<std::string> domains;
    std::vector<std::string> origins;  // origin addresses, possibly with a scheme
};
// The sites of the file-held site registry; site management installs the real source. Until
// then there are none.
using DailySiteSource = std::function<Result<std::vector<DailySite>>()>;
void SetDailySiteSource(DailySiteSource source);
// The server names of the sites that had requests today (same owner; none until then).
using ValidDomainSource = std::function<Result<std::vector<std::string>>()>;
void SetValidDomainSource(ValidDomainSource source);

// Schedules the activity report 3 s from now, unless one already waits to go sooner (nothing on
// a controlled node), and returns. A failed report is tried again 45 minutes later.
void SubmitDaily();
// The activity report itself, run once; gives whether the vendor accepted it.
bool RunDailyReport();
// The valid-domains report, run to its end (nothing on a controlled node).
void SubmitValidDomains();
// One batch of the block-log report; the next batch starts at once after a full one.
void SubmitBlockLogs();
// The shared malicious-IP list into the engine's rule file (members of the sharing plan only).
void UpdateMaliciousIp();
// New error-level entries of nginx's error log since the saved time mark.
Err SubmitNginxError();

// How many block groups one report batch holds.
inline constexpr int kBlockLogBatch = 1000;

}  // namespace pl::pub
