#pragma once
// Routes of Wafmastersite that reach the nodes: the queue run on demand, the nodes of a group,
// and site logs and log archives here or on a node; and the job that keeps the nodes' live
// site figures in the cache.
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct WafmastersiteNodes {
    core::ResponsePtr SyncTest(core::Request& r);
    // Every site's live figures, the nodes' cached ones added on a master; an empty list when
    // they are not ready within 3 s.
    core::ResponsePtr GetRealTimeData(core::Request& r);
    core::ResponsePtr GetSiteAllNode(core::Request& r);
    core::ResponsePtr TestDelNodeFromLoadGroup(core::Request& r);
    core::ResponsePtr GetSiteLog(core::Request& r);
    core::ResponsePtr ClearSiteLog(core::Request& r);
    core::ResponsePtr GetLogList(core::Request& r);
    core::ResponsePtr DownloadLog(core::Request& r);
};

// Cache key of a node's figures of one site (10 s).
std::string NodeRealTimeKey(const std::string& sid, const std::string& site_id);

// One run of the 3-second job: every online resident node of each grouped site is asked for its
// figures of that site ("SiteSync/GetRealTimeData", short deadline) and each answer cached. A
// run that finds the previous one still going does nothing.
void GetNodeRealTimeData();

void RegisterWafmastersiteNodes();

}  // namespace pl::modules
