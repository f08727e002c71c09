#include "public/node_info.h"

#include "core/authorization/server_id.h"
#include "core/common/record.h"
#include "public/database.h"
#include "types/node_info.h"

namespace pl::pub {

std::vector<types::NodeInfo> GetNodeInfo() {
    std::vector<types::NodeInfo> nodes;
    const Err e = M("cluster_nodes")
                      .Field({"id", "sid"})
                      .Where("status", 1)
                      .Where("(is_online = ? OR sid = ?)", 1, authorization::SID())
                      .SelectAs(nodes);
    if (e) return {};
    return nodes;
}

}  // namespace pl::pub
