#pragma once
// Every event a master pushes to its nodes: the URI in the spelling the pusher uses, the node
// handler that answers it, and to whom it is sent. The URIs are constants for the pushers; a test
// checks that each one finds a handler in the node agent's registry.
#include <span>
#include <string_view>

namespace pl::cluster_core {

enum class EventTargets {
    kOneNode,             // a node the caller names
    kOnlineNodes,         // the online nodes without the master
    kOnlineNodesAndSelf,  // the online nodes and the master itself (answered in-process)
};

struct CatalogueEvent {
    std::string_view uri;
    bool forward;  // answered by running the console action of the same name on the node
    EventTargets targets;
    std::string_view purpose;
};

namespace events {
inline constexpr std::string_view kReportUnsetIp = "Report/UnsetIp";
inline constexpr std::string_view kReportUnsetAllIp = "Report/UnsetAllIp";
inline constexpr std::string_view kReportSetHitType = "Report/SetHitType";
inline constexpr std::string_view kReportGetFileContent = "Report/get_file_content";
inline constexpr std::string_view kReportSyncGetRuleHitList = "Report/SyncGetRuleHitList";
inline constexpr std::string_view kLimitClearIp = "Limit/ClearIp";
inline constexpr std::string_view kLimitClearUa = "Limit/ClearUa";
inline constexpr std::string_view kLimitClearUrl = "Limit/ClearUrl";
inline constexpr std::string_view kManmClearCount = "Manm/ClearCount";
inline constexpr std::string_view kNginxClearTcpLoadBalanceCount = "Nginx/ClearTcpLoadBalanceCount";
inline constexpr std::string_view kOverviewGetAllData = "Overview/GetAllData";
inline constexpr std::string_view kOverviewGetTodayCountData = "Overview/GetTodayCountData";
inline constexpr std::string_view kReplaceClearHit = "Replace/ClearHit";
inline constexpr std::string_view kSiteSyncSyncSiteContent = "SiteSync/SyncSiteContent";
inline constexpr std::string_view kSiteSyncGetRealTimeData = "SiteSync/GetRealTimeData";
inline constexpr std::string_view kSiteSyncGetSiteLog = "SiteSync/GetSiteLog";
inline constexpr std::string_view kSiteSyncGetFilesInDirectory = "SiteSync/GetFilesInDirectory";
inline constexpr std::string_view kSiteSyncClearSiteLog = "SiteSync/ClearSiteLog";
inline constexpr std::string_view kSiteSyncClearHistorySiteLog = "SiteSync/ClearHistorySiteLog";
inline constexpr std::string_view kSpeedClearCache = "Speed/ClearCache";
inline constexpr std::string_view kSpeedClearCount = "Speed/ClearCount";
inline constexpr std::string_view kSynchronousSyncAll = "Synchronous/SyncAll";
inline constexpr std::string_view kSynchronousSummaryHit = "Synchronous/SummaryHit";
inline constexpr std::string_view kSystemGetSystemInfo = "system/get_system_info";
inline constexpr std::string_view kSystemUpdate = "system/update";
inline constexpr std::string_view kSystemRepair = "system/repair";
inline constexpr std::string_view kSystemIsRunning = "system/is_running";
inline constexpr std::string_view kSystemRealtime = "system/realtime";
inline constexpr std::string_view kSystemHistory = "system/history";
inline constexpr std::string_view kSystemSetMasterPin = "system/set_master_pin";
inline constexpr std::string_view kWafrulesResetRegionalCountryRules = "Wafrules/ResetRegionalCountryRules";
}  // namespace events

// The thirty-one events, by answering handler type in registration order.
std::span<const CatalogueEvent> EventCatalogue();

}  // namespace pl::cluster_core
