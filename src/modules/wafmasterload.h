#pragma once
// Load-balance groups of the cluster master (handler type Wafmasterload under
// /api/wafmasterload/): creating, editing, deleting and listing groups and the node-choice list.
// Creating a group, converting its node list and the membership of one node live in the shared
// library (public/load_balance.h), where the start-up providers use them too.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/response.h"
#include "public/load_balance.h"

namespace pl::core {
struct Request;
}
namespace pl::db {
class MySql;
}

namespace pl::modules {

using pub::CreateLoadBalanceByPublic;
using pub::kDefaultLoadGroupName;
using pub::Transform;
using pub::TransformBack;

struct Wafmasterload {
    core::ResponsePtr CreateLoadBalance(core::Request& r);
    core::ResponsePtr ModifyLoadBalance(core::Request& r);
    core::ResponsePtr DeleteLoadBalance(core::Request& r);
    core::ResponsePtr GetLoadBalanceList(core::Request& r);
    core::ResponsePtr GetDnsBalanceNodeList(core::Request& r);
};

// Registers the five routes. Call once at start, in every role.
void RegisterWafmasterload();

// Edits a group from a route record: every column, the node list as sent; listed nodes are bound
// to it (leaving any other group, see JoinLoadGroup), nodes no longer listed unbound; a node
// that joins is queued the group's sites, one that leaves their removal. One transaction under
// the groups' locks.
Err ModifyLoadBalanceByPublic(const types::MasterLoadBalanceAll& group);

// A node belongs to one group at a time. Runs `join` in one transaction holding the locks of
// the group joined (0: a group `join` creates, or none) and of every other group that holds one
// of the nodes (sids): by the node's row, by an entry of its list or by a failover hold. Before
// `join` runs, the nodes leave those groups: their entries and rows' ties go, a failover hold
// ends, and each node is queued the removal of that group's sites. A list the move would leave
// empty refuses it ("无法将节点从原负载均衡组中移除：集群规则[<id>]只有一个节点，不能删除"), and
// nothing changes. `join` binds the nodes and queues the joined group's sites.
Err JoinLoadGroup(int64_t group_id, const std::vector<std::string>& sids, const std::function<Err(db::MySql& tx)>& join);

}  // namespace pl::modules
