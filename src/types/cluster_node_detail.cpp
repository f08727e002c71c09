#include "types/cluster_node_detail.h"

#include "core/common/text.h"

namespace pl::types {

Result<std::string> NodeDetailText(const ClusterNodeDetail& detail) {
    ClusterNodeDetail d = detail;
    d.ServerIp = common::TrimSpace(d.ServerIp);
    d.ServerIpLocation = common::TrimSpace(d.ServerIpLocation);
    return JsonEncode(ToJson(d));
}

}  // namespace pl::types
