#pragma once
// Load-balance groups of the cluster master: creating a group and converting its node list
// between records and the JSON text stored in load_balance.nodes.
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::types {
struct MasterLoadBalanceAll;
struct EntryMasterLoadBalance;
struct LoadNodes;
}  // namespace pl::types

namespace pl::modules {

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

}  // namespace pl::modules
