#pragma once
// Membership of cluster nodes in load-balance groups. A node belongs to a group in two places:
// its cluster_nodes.group_id and the group's node list (load_balance.nodes); both are written.
#include <cstdint>

#include "core/common/error.h"

namespace pl::pub {

// Adds the node (cluster_nodes row id) to the group: sets its group_id and appends
// {id: its sid, weight 1, status 1} to the group's list. Refuses an unknown group and a node
// the list already holds.
Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id);

}  // namespace pl::pub
