#pragma once
// Membership of cluster nodes in load-balance groups. A node belongs to a group in two places:
// its cluster_nodes.group_id and the group's node list (load_balance.nodes); both are written.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::types {
struct MasterLoadBalanceAll;
struct EntryMasterLoadBalance;
struct LoadNodes;
}  // namespace pl::types

namespace pl::pub {

// Name of the group with id 1, which may be created without nodes.
inline constexpr std::string_view kDefaultLoadGroupName = "默认分组";

// Creates a group: stamps the group and every listed node with the current time, refuses an
// empty node list (except for the default group) and a name in use, then in one transaction
// inserts the row (id 1 for the default group) and binds the listed nodes' cluster_nodes rows
// to it. The group record's times are updated in place.
Err CreateLoadBalanceByPublic(types::MasterLoadBalanceAll& group);

// The column values of a group, the node list as compact JSON.
Result<types::EntryMasterLoadBalance> Transform(const types::MasterLoadBalanceAll& group);
// The node list of its stored text.
Result<std::vector<types::LoadNodes>> TransformBack(std::string_view nodes);

// Adds the node (cluster_nodes row id) to the group: sets its group_id and appends
// {id: its sid, weight 1, status 1} to the group's list. Refuses an unknown group and a node
// the list already holds.
Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id);

}  // namespace pl::pub
