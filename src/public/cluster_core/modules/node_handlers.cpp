/*
 * Collects this machine's facts and fills a node agent's registry. A fixed list of types is walked
 * once; a type with methods of its own registers them first, then RegisterForwards adds its table
 * rows.
 */
#include "public/cluster_core/modules/node_handlers.h"

#include <string_view>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/server_ip.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/modules/forwards.h"
#include "public/cluster_core/modules/synchronous.h"
#include "public/ip_search.h"
#include "public/system/system.h"

namespace pl::cluster_core {

types::ClusterNodeDetail SelfNodeDetail() {
    const types::SystemInfo info = pub::GetSystemInfo();
    const auto [public_ip, local_ip] = core::GetServerIp();
    // The region belongs to the public address; the local one would not tell where the machine
    // stands.
    const pub::IpAreaInfo area = pub::GetIPAreaIpInfo(public_ip);
    types::ClusterNodeDetail d;
    d.ServerIp = public_ip;
    d.ServerIpLocation = area.City + " " + area.Province;
    d.LocalIp = local_ip;
    d.Host = info.Host;
    d.Cpu = info.CPU;
    d.Mem = info.Mem;
    return d;
}

core::ResponsePtr System::GetSystemInfo(const Json&) { return core::Success(ToJson(SelfNodeDetail())); }

void RegisterNodeHandlers(ClusterLower& agent) {
    // Each type: its own methods, then its forwards.
    for (std::string_view type : {"Report", "Customize", "Inset", "Limit", "Manm", "Nginx", "Overview", "Replace",
                                  "SiteSync", "Speed", "Synchronous", "System", "Wafrules"}) {
        // The tests do not replace the forwards: Report and Overview get both kinds of method,
        // Customize table rows alone.
        if (type == "Report") RegisterReportHandlers(agent);
        if (type == "Overview") RegisterOverviewHandlers(agent);
        if (type == "SiteSync") RegisterSiteSyncHandlers(agent);
        if (type == "Synchronous") RegisterSynchronous(agent);
        if (type == "System") RegisterSystemHandlers(agent);
        // Adds nothing for SiteSync, Synchronous and System, which have no table rows.
        RegisterForwards(agent, type);
    }
}

void RegisterNodeHandlers() {
    const int role = ClusterState();
    // Returns before the process's agent is even asked for.
    if (role != 1 && role != 2) return;
    RegisterNodeHandlers(ClusterLowerSingleton());
}

}  // namespace pl::cluster_core
