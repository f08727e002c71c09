#include "startup/self_node.h"

#include "core/common/json.h"
#include "core/server_ip.h"
#include "public/ip_search.h"
#include "public/system/system.h"
#include "types/cluster_node_detail.h"

namespace pl::startup {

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

Err PushSelfEvent(std::string_view path, const providers::SelfEventCallback& callback) {
    if (path != "system/get_system_info") return Err("事件[" + std::string(path) + "]暂不支持本机处理");
    if (!callback) return {};
    return callback(true, ToJson(SelfNodeDetail()));
}

}  // namespace pl::startup
