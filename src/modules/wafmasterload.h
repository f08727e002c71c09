#pragma once
// Load-balance groups of the cluster master (handler type Wafmasterload under
// /api/wafmasterload/): creating, editing, deleting and listing groups and the node-choice list.
// Creating a group, converting its node list and the membership of one node live in the shared
// library (public/load_balance.h), where the start-up providers use them too.
#include "core/common/error.h"
#include "core/response.h"
#include "public/load_balance.h"

namespace pl::core {
struct Request;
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
// to it, nodes no longer listed unbound, and the group's nodes are queued for a full site sync,
// all in one transaction under the group's lock.
Err ModifyLoadBalanceByPublic(const types::MasterLoadBalanceAll& group);

}  // namespace pl::modules
