// The job table: every periodic job of the console, in the order start-up files its adders.
//
// Plugging in a body that is built elsewhere: a row with `.pending` registers a stand-in that
// logs once that it is not ready. When the body exists, replace that row's `.pending = "..."`
// by `.body = <the function>` (include its header here) and change nothing else: tag, timing,
// list and registration lines stay as the row gives them.
#include <thread>

#include "core/tasks.h"
#include "modules/acmesh.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite_nodes.h"
#include "providers/cron.h"
#include "public/cluster_core/tools.h"
#include "public/origin_watch.h"
#include "public/scheduler.h"
#include "public/site_log_slice.h"
#include "public/vendor_reports.h"
#include "public/waf_rule_backup.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Built on the first call and shared by every job body that goes through it, so state kept in the
// provider carries over from one run to the next. C++ makes the first construction of a local
// static thread-safe, so two jobs starting together still get the same object.
cronProvider& Cron() {
    static cronProvider c;
    return c;
}

// The block-log report is not waited for; the shared malicious-IP list follows a minute later.
void SubmitBlockLogsAndUpdateMaliciousIp() {
    // Started on its own so that a slow report does not push back the refresh of the list below.
    core::RecoveryGo(pub::SubmitBlockLogs);
    // With the row's first delay of 60s, this pause puts the first refresh of the list about two
    // minutes in. The pause counts as part of the job's run, which its 13h period easily leaves
    // room for.
    pub::SleepOnClock(60s);
    pub::UpdateMaliciousIp();
}

// Nothing runs while the rows are built: a body is only stored. Members left out of a row keep the
// defaults of JobRow, and designated initializers must follow the order in which JobRow declares
// its members, so a new setting has to go in at its place. Numbers run from 1 to 30 in push order,
// but position says nothing about role: rows 29 and 30 come after the master's block and are still
// kAlways.
std::vector<JobRow> BuildTable() {
    using F = JobForm;
    using L = JobList;
    std::vector<JobRow> t;
    // ---- every role ----
    t.push_back({.number = 1, .tag = "SliceSiteLog", .adder = "addSliceSiteLog", .form = F::kReplace, .list = L::kAlways,
                 .daily_at = "00:00:01", .journal = JobJournal::kSliceLog, .registered = "网站日志切割任务添加成功",
                 .refused = "网站日志切割任务添加失败",
                 .body = pub::SliceSiteLog});
    // This row and the next wait on the same gate, kMasterRestartClear, while RestartNginx further
    // down uses kRestartClear; the two values are not interchangeable.
    t.push_back({.number = 2, .tag = "SyncSiteInfo", .adder = "addSyncSiteInfo", .list = L::kAlways, .period = 60s,
                 .first_delay = 3s, .gate = JobGate::kMasterRestartClear,
                 .debug_before = "创建同步网站信息任务-------", .debug_after = "创建同步网站信息任务成功-------",
                 .body = modules::SyncNodeSiteInfo});
    // Has the shortest first delay of the table, 1s, and then comes round every 3s, so work added
    // to this body is paid for twenty times a minute.
    t.push_back({.number = 3, .tag = "NodeRealTimeData", .adder = "addNodeRealTimeData", .list = L::kAlways,
                 .period = 3s, .first_delay = 1s, .gate = JobGate::kMasterRestartClear,
                 .debug_before = "创建获取节点实时网站流量任务-------",
                 .debug_after = "创建节点实时网站流量任务成功-------",
                 .body = modules::GetNodeRealTimeData});
    // Set one second after SliceSiteLog and written to the same journal. ClearDebugLog is a free
    // function and can be the body itself; methods of the provider need a lambda that calls
    // Cron().
    t.push_back({.number = 4, .tag = "DebugClearLog", .adder = "addDebugClearLog", .list = L::kAlways,
                 .daily_at = "00:00:02", .journal = JobJournal::kSliceLog,
                 .registered = "debug日志清理任务添加成功", .refused = "debug日志清理任务添加失败",
                 .body = ClearDebugLog});
    t.push_back({.number = 5, .tag = "SubmitDaily", .adder = "addPostData", .form = F::kNoCheck, .list = L::kAlways,
                 .daily_at = "00:30:30", .journal = JobJournal::kInfo, .refused = "创建统计日活数据定时任务失败：",
                 .body = pub::SubmitDaily});
    // The restart script may take 120s, twice this period. A run that starts meanwhile finds the
    // flag taken by TrySetNginxRestarting and returns at once, so a shorter period would not lead
    // to two restarts side by side.
    t.push_back({.number = 6, .tag = "RestartNginx", .adder = "addCheckNginx", .list = L::kAlways, .period = 60s,
                 .first_delay = 3s, .gate = JobGate::kRestartClear, .body = [] { Cron().RestartNginx(); }});
    t.push_back({.number = 7, .tag = "CheckCC", .adder = "addCheckCC", .list = L::kAlways, .period = 60s,
                 .first_delay = 60s, .body = [] { Cron().CheckCC(); }});
    // CheckHitLog cuts the file back to its last 2000 lines, so between two runs the log can hold
    // those 2000 plus whatever 40 minutes of hits add.
    t.push_back({.number = 8, .tag = "CheckHitLog", .adder = "addCheckHitLog", .list = L::kAlways, .period = 40min,
                 .first_delay = 60s, .body = [] { Cron().CheckHitLog(); }});
    // The period limits how promptly a cache expires. A site with an expire of 600s, stamped at
    // one run, is due after ten minutes but is emptied only by the next run, 1800s after the
    // stamp.
    t.push_back({.number = 9, .tag = "CheckSpeedCacheNew", .adder = "addCheckSpeedCacheNew", .list = L::kAlways,
                 .period = 30min, .first_delay = 10min, .body = [] { Cron().CheckSpeedCacheNew(); }});
    t.push_back({.number = 10, .tag = "SubmitValidDomains", .adder = "addSubmitValidDomains", .form = F::kReplace,
                 .list = L::kAlways, .period = 20min, .first_delay = 60s, .body = pub::SubmitValidDomains});
    // Despite its tag this row submits no domains: its body checks the sites' origin addresses. It
    // runs every 30s, against 20 minutes for SubmitValidDomains, and starts only after five
    // minutes.
    t.push_back({.number = 11, .tag = "SubmitValidDomainsTwo", .adder = "addSubmitValidDomainsTwo",
                 .form = F::kReplace, .list = L::kAlways, .period = 30s, .first_delay = 300s,
                 .debug_before = "创建定时巡检网站回源域名解析是否变化任务-------",
                 .body = pub::SiteSourceAddressAutoCheck});
    t.push_back({.number = 12, .tag = "SubmitBlockLogsAndUpdateMaliciousIp",
                 .adder = "addSubmitBlockLogsAndUpdateMaliciousIp", .form = F::kReplace, .list = L::kAlways,
                 .period = 13h, .first_delay = 60s, .body = SubmitBlockLogsAndUpdateMaliciousIp});
    // Runs fall 12h, 25h and 38h in, and so on. As 13h does not divide a day, the hour of the run
    // keeps moving: every second run comes two hours later in the day. The lambda drops the
    // result, so a failure does not show here.
    t.push_back({.number = 13, .tag = "SubmitNginxError", .adder = "addSubmitNginxErrorTask", .form = F::kNoCheck,
                 .list = L::kAlways, .period = 13h, .first_delay = 12h, .body = [] { (void)pub::SubmitNginxError(); }});
    // Backup and restore are separate jobs with separate journals: the backup is taken once a day
    // at 00:00:30, while WafRuleRestore below looks every 60s.
    t.push_back({.number = 14, .tag = "WafRuleBackup", .adder = "addWafRuleBackup", .list = L::kAlways,
                 .daily_at = "00:00:30", .extra = JobExtra::kOnceBackupDailyInClusterRoles,
                 .journal = JobJournal::kRuleBackupLog, .registered = "添加WAF规则备份任务成功",
                 .refused = "添加WAF规则备份任务失败：", .body = pub::WafRuleBackup});
    t.push_back({.number = 15, .tag = "WafRuleRestore", .adder = "addWafRuleRestore", .list = L::kAlways,
                 .period = 60s, .first_delay = 60s, .journal = JobJournal::kRuleRestoreLog,
                 .registered = "添加WAF规则检测恢复任务成功", .refused = "添加WAF规则检测恢复任务失败：",
                 .body = pub::WafRuleRestore});
    // ---- standalone console and controlled node ----
    t.push_back({.number = 16, .tag = "UpdateRealtimeHistory", .adder = "UpdateRealtimeHistory", .form = F::kNoCheck,
                 .list = L::kPlain, .period = 3s, .first_delay = 10s,
                 .debug_before = "正在创建定时记录单机版主机资源历史数据定时任务",
                 .debug_after = "创建定时记录单机版主机资源历史数据定时任务 >> 完成",
                 .body = [] { Cron().UpdateRealtimeHistory(); }});
    // ---- cluster master ----
    t.push_back({.number = 17, .tag = "UpdateClusterLowerStatus", .adder = "UpdateClusterLowerStatus",
                 .form = F::kNoCheck, .list = L::kMaster, .period = 120s, .first_delay = 60s,
                 .body = [] { Cron().UpdateClusterLowerStatus(); }});
    // Samples the nodes every 3s, while UpdateClusterLowerHistory below runs once a minute, which
    // makes about twenty realtime runs for each history run.
    t.push_back({.number = 18, .tag = "UpdateClusterLowerRealtime", .adder = "UpdateClusterLowerRealtime",
                 .form = F::kNoCheck, .list = L::kMaster, .period = 3s, .first_delay = 10s,
                 .debug_before = "正在添加更新被控实时数据定时任务",
                 .debug_after = "添加更新被控实时数据定时任务 >> 完成", .body = [] { Cron().UpdateClusterLowerRealtime(); }});
    t.push_back({.number = 19, .tag = "UpdateClusterLowerHistory", .adder = "UpdateClusterLowerHistory",
                 .form = F::kNoCheck, .list = L::kMaster, .period = 60s, .first_delay = 60s,
                 .debug_before = "正在添加更新被控历史数据定时任务",
                 .debug_after = "添加更新被控历史数据定时任务 >> 完成", .body = [] { Cron().UpdateClusterLowerHistory(); }});
    // The slow counterpart of the 3s job below: it calls SyncAll of the cluster tools directly,
    // without the provider, one hour in and then every 13h.
    t.push_back({.number = 20, .tag = "ForceSyncAllClusterLowerConfig", .adder = "ForceSyncAllClusterLowerConfig",
                 .form = F::kNoCheck, .list = L::kMaster, .period = 13h, .first_delay = 1h,
                 .body = [] { cluster_core::ToolsSingleton().SyncAll(); }});
    // The only row with kRaiseSyncFlag; copying this row for another job would carry that extra
    // along with it.
    t.push_back({.number = 21, .tag = "SyncAllClusterLowerConfig", .adder = "SyncAllClusterLowerConfig",
                 .form = F::kNoCheck, .list = L::kMaster, .period = 3s, .first_delay = 20s,
                 .extra = JobExtra::kRaiseSyncFlag,
                 .debug_before = "正在添加同步主控所有配置文件到所有被控节点定时任务",
                 .debug_after = "添加同步主控所有配置文件到所有被控节点定时任务 >> 完成",
                 .body = [] { Cron().SyncAllClusterLowerConfig(); }});
    t.push_back({.number = 22, .tag = "SyncAllClusterLowerHit", .adder = "SyncAllClusterLowerHit", .form = F::kNoCheck,
                 .list = L::kMaster, .period = 20s, .first_delay = 20s,
                 .debug_before = "正在添加汇总所有被控节点的命中次数到主控定时任务",
                 .debug_after = "添加汇总所有被控节点的命中次数到主控定时任务 >> 成功",
                 .body = [] { (void)cluster_core::ToolsSingleton().SyncAllRuleHit(); }});
    t.push_back({.number = 23, .tag = "CorruptTransferTask", .adder = "CorruptTransferTask", .form = F::kNoCheck,
                 .list = L::kMaster, .period = 3s, .first_delay = 10s, .body = [] { Cron().CorruptTransferTask(); }});
    // From here on the rows leave .form out and take JobRow's default, unlike the kNoCheck rows of
    // the master above.
    t.push_back({.number = 24, .tag = "SyncClusterAllData", .adder = "AddSyncAllData", .list = L::kMaster,
                 .period = 60s, .first_delay = 60s, .body = [] { Cron().SyncClusterAllData(); }});
    t.push_back({.number = 25, .tag = "SyncTodayCountData", .adder = "AddSyncTodayCountData", .list = L::kMaster,
                 .period = 3s, .first_delay = 3s, .body = [] { Cron().SyncTodayCountData(); }});
    t.push_back({.number = 26, .tag = "SyncRuleHitLog", .adder = "AddSyncRuleHitLog", .list = L::kMaster,
                 .period = 60s, .first_delay = 60s, .body = [] { Cron().SyncRuleHitLog(); }});
    t.push_back({.number = 27, .tag = "SyncInterceptBlockingData", .adder = "AddSyncInterceptBlockingData",
                 .list = L::kMaster, .period = 5min, .first_delay = 5min,
                 .body = [] { Cron().SyncInterceptBlockingData(); }});
    // The first delay equals the period, so the body has its first run a full day in.
    t.push_back({.number = 28, .tag = "DelInterceptBlockingData", .adder = "AddDelInterceptBlockingData",
                 .list = L::kMaster, .period = 24h, .first_delay = 24h, .extra = JobExtra::kListAllTags,
                 .body = [] { Cron().DelInterceptBlockingData(); }});
    // ---- where the panel runs (certificates are issued there; nodes get theirs pushed) ----
    t.push_back({.number = 29, .tag = "RenewCertificates", .adder = "addRenewCertificates", .list = L::kAlways,
                 .daily_at = "02:30:00", .gate = JobGate::kPanel,
                 .body = [] { (void)modules::acme::RenewDueCertificates(); }});
    // ---- every role: what large jobs freed goes back to the system while the console idles ----
    t.push_back({.number = 30, .tag = "GiveMemoryBack", .adder = "addGiveMemoryBack", .list = L::kAlways,
                 .period = 30s, .first_delay = 30s, .body = GiveBackFreedMemory});
    return t;
}

}  // namespace

// Gives out a reference to the one table. It is const and never changes after it is built, so
// callers may keep pointers to its rows for the life of the process.
const std::vector<JobRow>& JobTable() {
    // Built on first use rather than at program load, so it does not depend on the order in which
    // static objects of other source files are set up.
    static const std::vector<JobRow> table = BuildTable();
    return table;
}

}  // namespace pl::providers
