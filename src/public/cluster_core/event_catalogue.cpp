/*
 * Holds the events as one constant table, built at compile time and handed out as a read-only
 * view. The ten rows marked forward all go to the online nodes without the master, while the six
 * that include the master gather figures or log lines and are not forwarded. The event bus does
 * not consult the table: it delivers to the sid and URI it is given, so changing a row's targets
 * here does not change where the bus sends an event. A new event needs its URI constant in the
 * header and a row here.
 */
#include "public/cluster_core/event_catalogue.h"

namespace pl::cluster_core {
namespace {

using enum EventTargets;
using namespace events;

// clang-format off
constexpr CatalogueEvent kCatalogue[] = {
    {kReportUnsetIp, false, kOnlineNodes, "lift the block of one address in each node's engine"},
    {kReportUnsetAllIp, false, kOnlineNodes, "lift every block in each node's engine"},
    {kReportSetHitType, true, kOnlineNodes, "record the same kinds of rule hits on each node"},
    {kReportGetFileContent, false, kOneNode, "the saved body of an intercepted request"},
    {kReportSyncGetRuleHitList, false, kOnlineNodesAndSelf, "each node's newest rule-hit log lines"},
    {kLimitClearIp, true, kOnlineNodes, "reset an IP list entry's hit count"},
    {kLimitClearUa, true, kOnlineNodes, "reset a User-Agent list entry's hit count"},
    {kLimitClearUrl, true, kOnlineNodes, "reset a URI list entry's hit count"},
    {kManmClearCount, true, kOnlineNodes, "reset a verification rule's hit count"},
    {kNginxClearTcpLoadBalanceCount, true, kOnlineNodes, "reset a port-forwarding rule's counters"},
    {kOverviewGetAllData, false, kOnlineNodesAndSelf, "each node's statistics of a time window"},
    {kOverviewGetTodayCountData, false, kOnlineNodesAndSelf, "each node's counters of the day"},
    {kReplaceClearHit, true, kOnlineNodes, "reset a site's content-replacement hits"},
    {kSiteSyncSyncSiteContent, false, kOneNode, "write or delete one site's files on a node"},
    {kSiteSyncGetRealTimeData, false, kOneNode, "live figures of the node's sites"},
    {kSiteSyncGetSiteLog, false, kOneNode, "the end of a site's log"},
    {kSiteSyncGetFilesInDirectory, false, kOneNode, "a site's history log files"},
    {kSiteSyncClearSiteLog, false, kOneNode, "empty a site's log"},
    {kSiteSyncClearHistorySiteLog, false, kOneNode, "delete one history log file"},
    {kSpeedClearCache, true, kOnlineNodes, "clear a site's page cache"},
    {kSpeedClearCount, true, kOnlineNodes, "reset cache hit counts"},
    {kSynchronousSyncAll, false, kOnlineNodes, "bring the rule and configuration files in line with the master's"},
    {kSynchronousSummaryHit, false, kOnlineNodesAndSelf, "each node's rule hit counters"},
    {kSystemGetSystemInfo, false, kOneNode, "a node's facts for its registry row"},
    {kSystemUpdate, false, kOneNode, "update the node's console (no callback)"},
    {kSystemRepair, false, kOneNode, "repair the node's console (no callback)"},
    {kSystemIsRunning, false, kOneNode, "whether the node's engine answers"},
    {kSystemRealtime, false, kOnlineNodesAndSelf, "the node's current load figures"},
    {kSystemHistory, false, kOnlineNodesAndSelf, "the node's per-minute traffic history"},
    {kSystemSetMasterPin, false, kOnlineNodes, "the pin of the master's next certificate, before it switches"},
    {kWafrulesResetRegionalCountryRules, true, kOnlineNodes, "reset a regional rule's hit count"},
};
// clang-format on

}  // namespace

// The span takes its length from the array, so an added row shows up without a count to adjust.
// Array and texts have static storage, so the view stays valid for the whole run and may be kept.
std::span<const CatalogueEvent> EventCatalogue() { return kCatalogue; }

}  // namespace pl::cluster_core
