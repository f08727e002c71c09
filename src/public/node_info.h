#pragma once
// The cluster nodes that can be asked for data: enabled, and online or this console itself.
#include <vector>

#include "core/common/error.h"

namespace pl::types {
struct NodeInfo;
}

namespace pl::pub {

// Rows {id, sid} of cluster_nodes with status 1 and (is_online 1 or sid = this console's id),
// or the read's error. (Include types/node_info.h to use the rows.)
Result<std::vector<types::NodeInfo>> ReadNodeInfo();
// The same for the jobs: empty when the query fails.
std::vector<types::NodeInfo> GetNodeInfo();

}  // namespace pl::pub
