#pragma once
// The node handlers: types registered in the node agent's registry, run by the events a master
// pushes. Registered at start in cluster roles 1 and 2 only.
#include "core/common/json_fwd.h"
#include "core/response.h"
#include "types/cluster_node_detail.h"

namespace pl::cluster_core {

class ClusterLower;

// This machine's facts: public and local address, the region of the public address ("city
// province"), host, processor and memory; bandwidth stays zero.
types::ClusterNodeDetail SelfNodeDetail();

// Node handler System.
struct System {
    // The machine's facts (SelfNodeDetail); the master stores them in the node's row.
    core::ResponsePtr GetSystemInfo(const Json& data);
};

// Registers every node handler type in the agent.
void RegisterNodeHandlers(ClusterLower& agent);
// On a master or a node: RegisterNodeHandlers on the process's agent. Elsewhere nothing.
void RegisterNodeHandlers();

}  // namespace pl::cluster_core
