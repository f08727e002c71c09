#include "public/cluster_core/modules/node_handlers.h"

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/server_ip.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/modules/synchronous.h"
#include "public/ip_search.h"
#include "public/system/system.h"

namespace pl::cluster_core {

types::ClusterNodeDetail SelfNodeDetail() {
    const types::SystemInfo info = pub::GetSystemInfo();
    const auto [public_ip, local_ip] = core::GetServerIp();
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
    static System system;
    agent.RegisterModule(&system, "System", {PL_METHOD(System, GetSystemInfo)});
    RegisterSynchronous(agent);
}

void RegisterNodeHandlers() {
    const int role = ClusterState();
    if (role != 1 && role != 2) return;
    RegisterNodeHandlers(ClusterLowerSingleton());
}

}  // namespace pl::cluster_core
