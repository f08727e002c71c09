/*
 * Checks a node's address and makes the stored JSON text of its facts; the two are independent, so
 * making the text does not validate it.
 */
#include "types/cluster_node_detail.h"

#include <arpa/inet.h>

#include "core/common/text.h"

namespace pl::types {

Err ClusterNodeDetail::Validate() const {
    const std::string ip = common::TrimSpace(ServerIp);
    if (ip.empty()) return Err("IP地址不能为空");
    unsigned char buf[16];
    // Sixteen bytes hold either address form; the parsed bytes are not used.
    if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1)
        return Err("IP地址格式错误");
    return {};
}

Result<std::string> NodeDetailText(const ClusterNodeDetail& detail) {
    ClusterNodeDetail d = detail;
    d.ServerIp = common::TrimSpace(d.ServerIp);
    d.ServerIpLocation = common::TrimSpace(d.ServerIpLocation);
    return JsonEncode(ToJson(d));
}

}  // namespace pl::types
