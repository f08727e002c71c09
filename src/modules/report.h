#pragma once
// The handler type Report under /api/report/: the intercept and block logs (filters, paging,
// CSV export, clearing, one row's detail, a request body), the attack statistics, address release,
// the CC events and the rule-hit log with the kinds of hits the engine records.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}
namespace pl::db {
class Connection;
class Query;
}

namespace pl::modules {

struct Report {
    std::string fengsuo = "/tmp/blockade_log_";   // file-name lead of block-log exports
    std::string lanjie = "/tmp/intercept_log_";   // file-name lead of intercept-log exports
    std::string hit_type_path = "/www/palisor/nginx/conf.d/waf/rule/rule_hit_list.json";

    // ---- intercept and block logs ----
    core::ResponsePtr AttackReportLog(core::Request& r);
    core::ResponsePtr AttackReportIpLog(core::Request& r);
    core::ResponsePtr AttackReportLogInfo(core::Request& r);
    core::ResponsePtr AttackReportIpLogInfo(core::Request& r);
    core::ResponsePtr GetFileContent(core::Request& r);

    // ---- statistics ----
    core::ResponsePtr AttackReportCount(core::Request& r);
    core::ResponsePtr AttackReportUri(core::Request& r);

    // ---- release, CC events, rule hits ----
    core::ResponsePtr UnsetIp(core::Request& r);
    core::ResponsePtr UnsetAllIp(core::Request& r);
    core::ResponsePtr CcList(core::Request& r);
    core::ResponsePtr GetRuleHitList(core::Request& r);
    core::ResponsePtr DeleteRuleHitList(core::Request& r);
    core::ResponsePtr GetRuleHitTypeList(core::Request& r);
    core::ResponsePtr SetHitType(core::Request& r);

    // ---- cluster master: the merged logs and rule hits of every node ----
    core::ResponsePtr ClusterAttackReportLog(core::Request& r);
    core::ResponsePtr ClusterAttackReportIpLog(core::Request& r);
    core::ResponsePtr ClusterAttackReportLogInfo(core::Request& r);
    core::ResponsePtr ClusterAttackReportIpLogInfo(core::Request& r);
    // A request body read on its node.
    core::ResponsePtr ClusterGetFileContent(core::Request& r);
    core::ResponsePtr ClusterGetRuleHitList(core::Request& r);

    // block_status 0 for the block row with the id, or for every row with 0.
    Err updateBlockStatus(int64_t id);
};

// ---- the log query, shared with the cluster's report views ----

// What selects log rows: an optional time range, a keyword and the column filters.
struct LogFilter {
    std::optional<std::pair<int64_t, int64_t>> range;  // [start, end], unix seconds
    std::string keyword;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> filters;  // field, (operand, value)
};

// Reads query_data, keyword and filters. Errors: "query_data parameter error", "参数错误".
Result<LogFilter> ReadLogFilter(const Json& params);
// Adds the filter's conditions to a query on totla_log or blocking_ip (or their twins).
void ApplyLogFilter(db::Query& q, const LogFilter& f);
// ---- the row counts of the log pages ----
// Matching rows beyond which a filtered list stops counting (the reply then says "total_capped").
inline constexpr int64_t kLogCountBound = 10000;
// The newest rows of the range a keyword or filter looks at to count; older matching rows are
// only read for the page, and a list with more rows in range says "total_capped".
inline constexpr int64_t kLogScanRows = 20000;
// The rows of an engine log table (totla_log, blocking_ip) in the range [start, end], or all:
// the hours that are over come from a kept per-hour figure, the rest is counted by the time index.
Result<int64_t> CountLogRows(db::Connection& c, const std::string& table,
                             const std::optional<std::pair<int64_t, int64_t>>& range);
// Forgets the kept figures of a table whose rows were deleted.
void ForgetLogCounts(const std::string& table);
// Takes the kept figures of a table on a thread of its own (at start, after a clear); ready when
// the count is done or has failed (logged).
std::shared_future<void> CountLogsInBackground(const std::string& table);

// The columns the intercept and block lists show.
const std::vector<std::string>& InterceptLogColumns();
const std::vector<std::string>& BlockLogColumns();

// One CSV line of an intercept or block row, and the headers.
const std::vector<std::string>& InterceptCsvHeader();
const std::vector<std::string>& BlockCsvHeader();
std::vector<std::string> InterceptCsvLine(const Json& row);
std::vector<std::string> BlockCsvLine(const Json& row, int64_t now);

// The registered instance.
Report& ReportInstance();

// Registers the routes of Report. Call once at start.
void RegisterReport();

}  // namespace pl::modules
