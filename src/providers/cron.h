#pragma once
// The console's periodic work: one table of every scheduled job (tag, schedule, first delay,
// provider list and the body it runs) and the adders that register its rows at start. The
// table is data: start-up files one adder per row into the provider lists, and the tests read
// the same rows. A row whose body is still being built elsewhere stays in the table with a
// stand-in body; see cron_table.cpp for where a body is plugged in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/record_fields.h"

namespace pl::types {
struct CClog;
struct ClusterNodeRealtime;
}  // namespace pl::types

namespace pl::providers {

using JobBody = std::function<void()>;

// The start-up provider list an adder is filed in.
enum class JobList {
    kAlways,  // every role
    kPlain,   // standalone console and controlled node
    kMaster,  // cluster master
};

// How an adder treats a job that already holds its tag.
enum class JobForm {
    kTagCheck,  // returns silently when the tag exists
    kReplace,   // removes the tagged jobs first, then as kTagCheck
    kNoCheck,   // registers; a clash is the scheduler's refusal
};

// What an adder checks before the tag check; a failed check returns silently.
enum class JobGate {
    kNone,
    kRestartClear,        // no nginx restart is running
    kMasterRestartClear,  // a cluster master, and no nginx restart is running
    kPanel,               // a console that serves the panel (not a controlled node)
};

// Where an adder writes its registration lines besides the debug log.
enum class JobJournal {
    kNone,
    kSliceLog,       // ./logs/slice_site_log.log, time-stamped; a refusal also at ERROR
    kInfo,           // the debug log at INFO (refusals only)
    kRuleBackupLog,  // ./logs/waf_rule_backup.log
    kRuleRestoreLog, // ./logs/waf_rule_restore.log
};

// Steps a few adders add to the common form.
enum class JobExtra {
    kNone,
    kOnceBackupDailyInClusterRoles,  // one backup 1 s after the adder, whatever the tag; the
                                     // daily job only on a master or a node
    kRaiseSyncFlag,                  // after registering: ask for a full configuration push
    kListAllTags,                    // at the end: INFO "全部任务[tags]"
};

struct JobRow {
    int number = 0;
    std::string_view tag{};
    std::string_view adder{};  // the adder's name in logs and documents
    JobForm form = JobForm::kTagCheck;
    JobList list = JobList::kAlways;
    // Interval jobs: first run first_delay after the adder ran, then every period.
    std::chrono::seconds period{0};
    std::chrono::seconds first_delay{0};
    // Daily jobs: the local time of day ("00:00:01"); empty for interval jobs.
    std::string_view daily_at{};
    JobGate gate = JobGate::kNone;
    JobExtra extra = JobExtra::kNone;
    // Registration lines.
    std::string_view debug_before{}, debug_after{};  // DEBUG around the registration call
    JobJournal journal = JobJournal::kNone;
    std::string_view registered{}, refused{};  // journal texts
    // What a run does.
    JobBody body{};
    // Not empty while the body is built elsewhere: what brings it. Such a row registers a body
    // that only logs, once, that it is not ready.
    std::string_view pending{};

    bool Daily() const { return !daily_at.empty(); }
};

// Every job, in table order (rows 1 to 30).
const std::vector<JobRow>& JobTable();
const JobRow* FindJob(std::string_view tag);

// Files the adders of the table's rows into the provider list they belong to. Start-up calls
// each at the list's place (RegisterProviders).
void RegisterJobAdders(JobList list);
// Runs one row's adder now (what a filed provider does).
void AddJob(const JobRow& row);

// True while a RestartNginx run checks or restarts; only that body sets and clears it.
bool NginxRestarting();

// One row of the engine's block table as the CC job reads it.
struct BlockRow {
    int64_t id = 0;
    int64_t time = 0;
    std::string ip, ip_city, ip_country, ip_province, uri, server_name, host, block_type;
    PL_RECORD(BlockRow, PL_FIELD(id, "id"), PL_FIELD(time, "time"), PL_FIELD(ip, "ip"), PL_FIELD(ip_city, "ip_city"),
              PL_FIELD(ip_country, "ip_country"), PL_FIELD(ip_province, "ip_province"), PL_FIELD(uri, "uri"),
              PL_FIELD(server_name, "server_name"), PL_FIELD(host, "host"), PL_FIELD(block_type, "block_type"))
};

// ---- job bodies of this package ----
struct cronProvider {
    // CC-attack detection: CC events from the engine's CC block rows, one alert when an
    // attack begins, events closed after five quiet runs.
    void CheckCC();
    // Restarts nginx when the engine stops answering (single-flight).
    void RestartNginx();
    // Trims the engine's rule-hit log to its last 2,000 lines; lines appended meanwhile stay.
    void CheckHitLog();
    // Empties the cache folder of each site whose cache lifetime has run out.
    void CheckSpeedCacheNew();
    // Folds one sample of this host into the per-minute host history.
    void UpdateRealtimeHistory();

    // ---- cluster master ----
    // Takes a node out of its load-balance group after five failed probes in a row and puts
    // it back once it answers again (groups with the failover check on).
    void CorruptTransferTask();
    // Node state: the online flag in cluster_nodes, live figures per node (cache and minute
    // tables), the nodes' own minute history.
    void UpdateClusterLowerStatus();
    void UpdateClusterLowerRealtime();
    void UpdateClusterLowerHistory();
    // Statistics of every node: today's counters (3 s) and the window since each node's
    // previous pull (60 s) into the cluster tables.
    void SyncTodayCountData();
    void SyncClusterAllData();
    // The nodes' recent rule-hit lines into the cache; the full configuration push when asked.
    void SyncRuleHitLog();
    void SyncAllClusterLowerConfig();
    // Copies new intercept and block rows of the monthly tables into the rolling tables; purges
    // rows older than two months from them.
    void SyncInterceptBlockingData();
    void DelInterceptBlockingData();

    // A reply part as a list of objects (null: empty list); false, logged, for anything else.
    static bool dataNoTypeToArreyMap(const Json& value, Json& list);
    // Writers of one reply of a node (rows of the reply part, the node's id).
    void SyncDataHelpRequest(const Json& items, int64_t node_id);
    void SyncDataHelpIntercept(const Json& items, int64_t node_id);
    void SyncDataHelpBlock(const Json& items, int64_t node_id);
    void SyncDataHelpSlow(const Json& items, int64_t node_id);
    void SyncDataHelpMap(const Json& map, int64_t node_id);
    void SyncDataHelpTotal(const Json& total, int64_t node_id);
    // The windows that cover (start, end]: one per local calendar day, oldest first.
    static std::vector<std::pair<int64_t, int64_t>> getTimestampRanges(int64_t start, int64_t end);
    static bool isSameDay(int64_t a, int64_t b);
    // Two calendar months before t (a day the month lacks rolls into the next month).
    static int64_t twoMonthsBefore(int64_t t);

    // ---- steps, for tests ----
    bool checkCCTableUnfinished();
    struct BlockRows {
        std::vector<BlockRow> rows;
        int64_t max_id = 0;
        int64_t start = 0;  // earliest time among the rows
    };
    BlockRows getBlockingTime(int64_t since);
    // Groups by site name "~" path, in first-seen order.
    std::vector<std::pair<std::string, types::CClog>> handleBlockingData(const std::vector<BlockRow>& rows);
    std::pair<bool, int64_t> createCCRecord(int64_t start);
    void updateCCRecord();
    bool updateCCOvertime(int64_t end);
    Result<int64_t> getBlockingTimeMaxId();
    // (origin time in ms, requests per second)
    std::pair<double, double> NginxCount();
    // (requests per second, origin time)
    std::pair<int64_t, int64_t> getLatestRequest();
    bool updateSpeedTimestamp(const std::string& site_id, int64_t time);
    // The host history rows of one sample for the minute starting at minute_start.
    void foldHostSample(const types::ClusterNodeRealtime& sample, int64_t minute_start);
};

// Removes the debug-log folder ./logs/debug with everything in it.
void ClearDebugLog();

// Gives the allocator's free memory back to the system once it holds more than a few MB: a large
// job (a list, an import, an export, a re-render) would otherwise leave its peak behind for good.
inline constexpr size_t kFreeMemoryToGiveBack = 8u << 20;
void GiveBackFreedMemory();

// The CC alert's title and lines.
inline constexpr const char* kCCAlertTitle = "Palisor 检测到CC攻击, 请及时处理";
struct CCAlertFigures {
    std::string local_ip, public_ip;
    int64_t start = 0;  // unix seconds
    int64_t ip_count = 0;
    double mem_percent = 0, cpu_percent = 0;
    double load1 = 0, load5 = 0, load15 = 0;
    double qps = 0, origin_ms = 0;
};
std::vector<std::string> CCAlertLines(const CCAlertFigures& f);

// Cache key of the CC job's quiet-run counter.
inline constexpr const char* kCCQuietCounter = "CCAttack__Count";

namespace testing {
// Replaces the body each row registers (given the row); null restores the table's bodies.
void SetBodyOverride(std::function<JobBody(const JobRow&)> override_fn);
// Sets the restart flag (as a running RestartNginx would).
void SetNginxRestarting(bool on);
}  // namespace testing

}  // namespace pl::providers
