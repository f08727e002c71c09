#pragma once
// Load-balance groups: creating one, converting its node list, and the membership of cluster
// nodes. A node belongs to a group in two places: its cluster_nodes.group_id and the group's node
// list (load_balance.nodes); both are written in one transaction.
//
// Changes of one group's membership are serialised: a lock per group in this process, and the
// group's row read with SELECT ... FOR UPDATE inside the transaction, so the failover job, node
// management and the group routes never lose each other's updates.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}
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
// to it. The group record's times and id are updated in place.
Err CreateLoadBalanceByPublic(types::MasterLoadBalanceAll& group);
// Its two halves, for a creation that does more in the same transaction: the stamps and
// refusals (nothing written), then the writes inside the caller's transaction (group.Id set).
Err PrepareLoadBalance(types::MasterLoadBalanceAll& group);
Err InsertLoadBalanceIn(db::MySql& tx, types::MasterLoadBalanceAll& group);

// The column values of a group, the node list as compact JSON.
Result<types::EntryMasterLoadBalance> Transform(const types::MasterLoadBalanceAll& group);
// The node list of its stored text.
Result<std::vector<types::LoadNodes>> TransformBack(std::string_view nodes);

// Holds the process's lock of one group.
std::unique_lock<std::mutex> LockLoadGroup(int64_t group_id);

// Runs fn in a transaction of its own holding the locks of the listed groups (ids of 0 and
// below ignored, the others taken in ascending order), so group lists, node rows and the site
// queue change together or not at all. fn's error rolls back and is returned.
Err RunInLoadGroups(std::vector<int64_t> group_ids, const std::function<Err(db::MySql& tx)>& fn);

// Runs fn in a transaction of its own, holding the group's lock, with the group's row locked
// (SELECT ... FOR UPDATE) and its node list decoded. fn changes the list and whatever else it
// needs through tx; the list is written back afterwards. A group that does not exist gives
// "集群规则[<id>不存在"; a list that does not decode gives the decoding error.
using NodeListEdit = std::function<Err(db::MySql& tx, std::vector<types::LoadNodes>& nodes)>;
Err EditLoadGroupNodes(int64_t group_id, const NodeListEdit& fn);
// The same step inside the caller's transaction; the caller holds LockLoadGroup of the group
// (several groups: in ascending id order) and commits or rolls back.
Err EditLoadGroupNodesIn(db::MySql& tx, int64_t group_id, const NodeListEdit& fn);

// Adds the node (cluster_nodes row id) to the group: sets its group_id and appends
// {id: its sid, weight 1, status 1}. Refuses a node the list already holds ("节点[<id>已存在")
// and a node without a registry row ("节点[<id>]不存在").
Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id);
Err AddNodeToLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id);  // see EditLoadGroupNodesIn
// The same for a node an administrator puts into the group: a list that holds it already (an
// entry an older move left behind) keeps that entry, and the row is bound all the same.
Err JoinNodeToLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id);

// Takes every entry of the node out of the group's list and sets its group_id to 0. Refuses a
// list of exactly one entry ("集群规则[<id>]只有一个节点，不能删除"), whoever that entry is; a
// node the list does not hold changes nothing.
Err DeleteNodeFromLoadBalance(int64_t group_id, int64_t node_id);
Err DeleteNodeFromLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id);  // see EditLoadGroupNodesIn

}  // namespace pl::pub
