#pragma once
// The command line's master-address commands on a controlled node, served by the node agent.
#include <memory>

#include "cli/node_agent.h"

namespace pl::cluster_core {
class ClusterLower;
}

namespace pl::startup {

// The agent's master address as the commands see it; a change is stored in the cipher file first.
std::shared_ptr<cli::NodeAgent> NodeAgentOver(cluster_core::ClusterLower& agent);

// On a controlled node (role 2) gives the commands the process's node agent; elsewhere they keep
// saying that no agent is available.
void InstallNodeAgentForCommands();

}  // namespace pl::startup
