#pragma once
// The console's MySQL schema, created at every start by one of two sequences chosen by the
// cluster role: the standalone set (standalone console, controlled node) and the cluster set
// (cluster master). Every statement is idempotent. Failures are logged; the results are for
// tests. A missing mysql.json panics inside the private connection, as everywhere.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::db {
class MySql;
class Connection;
}  // namespace pl::db

namespace pl::providers {

struct mysqlProvider {
    static Err CreateDatabases();
    static Err CreateDatabasesForCluster();

    // Runs "mysql_scripts/<path>" of the program image with one Exec.
    static Err executeScript(db::MySql& conn, std::string_view path);
    // The files of "mysql_scripts" (or of its sub-folder) in name order, sub-folders skipped;
    // failures are collected, one report line each.
    static Err runScripts(db::MySql& conn, std::string_view sub_folder);
    // site_info.is_single_waf; an existing column counts as success.
    static Err addFieldToSiteInfo(db::MySql& conn);
    // The index of site_info.create_time, by which the site list pages; an existing one counts
    // as success.
    static Err addCreateTimeIndexToSiteInfo(db::MySql& conn);

    // Dictionary tables of the attack logs.
    static Err createTableIP(db::MySql& conn);
    static Err createTableMethod(db::MySql& conn);
    static Err createTableRequestUri(db::MySql& conn);
    static Err createTableUA(db::MySql& conn);
    static Err createTableFilterRule(db::MySql& conn);
    static Err createTableIncomingValue(db::MySql& conn);
    static Err createTableGetHttpLog(db::MySql& conn);
    static Err createTableHttpLogPath(db::MySql& conn);
    static Err createTableBlockType(db::MySql& conn);
    // Aggregate tables of the cluster dashboard.
    static Err createTableRequestMapArea(db::MySql& conn);
    static Err createTableInterceptMapArea(db::MySql& conn);
    static Err createTableRequestMapIP(db::MySql& conn);
    static Err createTableInterceptMapIP(db::MySql& conn);
    static Err createTableRequestTrend(db::MySql& conn);
    static Err createTableDayCounts(db::MySql& conn);
    static Err createTableSlowLog(db::MySql& conn);
    // The origin host-name watch (every role).
    static Err createTableSiteReturnDomainCheck(db::MySql& conn);

    // Merge tables and the monthly intercept and block tables (the current and the next month
    // at once, 36 months from the current one 600 seconds later on a connection of its own).
    static Err createTableTotalLogAllMerge(db::MySql& conn);
    static Err createTableBlockingIpAllmerge(db::MySql& conn);
    static Err createTableTotalLogAll_2(db::MySql& conn);
    static Err createTableBlockingIpAll_2(db::MySql& conn);

    // The minute calendar cluster_chart_help (see chart_help below).
    static Err CreateChartHelpTable(db::MySql& conn);
    // On a cluster master: the load-balance group 1 "默认分组" with the master's own node.
    static Err addDefaultLoadBalance();
};

// Name of the monthly table of a kind ("cluster_totla_log_all", "cluster_blocking_ip_all") for
// the local month `months_ahead` months after the one of `unix_seconds`.
std::string MonthlyTableName(std::string_view kind, int64_t unix_seconds, int months_ahead);

// ---- chart calendar ----
namespace chart_help {

struct Row {
    int64_t minute, ten_minute, half_hour, hour, day;
};
// The calendar row of an instant: minute, ten minutes, half hour and hour rounded down in
// absolute time; day = the local midnight that starts its day.
Row RowOf(int64_t unix_seconds);

// Inserts the rows of every minute in [from, to) (from rounded down to a minute), skipping
// minutes that exist, in multi-row statements of `batch` rows. Stops at the first failure.
Err Fill(db::Connection& conn, int64_t from, int64_t to, size_t batch = 2000);

// First minute of the full fill: local 2024-01-08 00:00.
int64_t FillStart();
// End (exclusive) of the calendar wanted at `now`: the local midnight after the day one year
// and one day ahead.
int64_t FillEnd(int64_t now);
// Fewer than this many seconds of calendar left make a start extend it.
inline constexpr int64_t kExtendBelow = 90 * 86400;

// The delayed fill task (normally run 300 s after the schema step): on its own connection and
// in one transaction, fills from FillStart() (or, when `extend_from` > 0, from there) to
// FillEnd(now).
Err RunFillTask(int64_t extend_from);

}  // namespace chart_help

// The master's own node registration in the default group runs the local node-side handler of
// "system/get_system_info" through the cluster event bus. The bus is wired in here: it calls
// the callback with the reply's status and data (the node's details) before it returns.
using SelfEventCallback = std::function<Err(bool status, const Json& data)>;
using SelfEventPusher = std::function<Err(std::string_view path, const SelfEventCallback& callback)>;
void SetSelfEventPusher(SelfEventPusher pusher);

}  // namespace pl::providers
