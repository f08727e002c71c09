/*
 * Lists the cluster nodes to query, as a result with its error or as a plain list.
 */
#include "public/node_info.h"

#include "core/authorization/server_id.h"
#include "core/common/record.h"
#include "public/database.h"
#include "types/node_info.h"

namespace pl::pub {

Result<std::vector<types::NodeInfo>> ReadNodeInfo() {
    std::vector<types::NodeInfo> nodes;
    // The brackets keep the OR beside status = 1: this console's row needs no is_online, but it
    // must be enabled.
    const Err e = M("cluster_nodes")
                      .Field({"id", "sid"})
                      .Where("status", 1)
                      .Where("(is_online = ? OR sid = ?)", 1, authorization::SID())
                      .SelectAs(nodes);
    if (e) return e;
    return nodes;
}

// Callers cannot tell a failed query from no matching rows.
std::vector<types::NodeInfo> GetNodeInfo() {
    auto nodes = ReadNodeInfo();
    return nodes.ok() ? std::move(*nodes) : std::vector<types::NodeInfo>{};
}

}  // namespace pl::pub
