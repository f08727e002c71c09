#pragma once
// The cluster nodes that can be asked for data: enabled, and online or this console itself.
#include <vector>

namespace pl::types {
struct NodeInfo;
}

namespace pl::pub {

// Rows {id, sid} of cluster_nodes with status 1 and (is_online 1 or sid = this console's id);
// empty when the query fails. (Include types/node_info.h to use the rows.)
std::vector<types::NodeInfo> GetNodeInfo();

}  // namespace pl::pub
