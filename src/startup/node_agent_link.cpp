/*
 * Lets the command line's code reach the cluster's lower agent through the cli::NodeAgent
 * interface, by way of a thin adapter that forwards each call.
 */
#include "startup/node_agent_link.h"

#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"

namespace pl::startup {
namespace {

class LowerAgent final : public cli::NodeAgent {
public:
    explicit LowerAgent(cluster_core::ClusterLower& agent) : agent_(agent) {}
    Result<std::string> UpperUrl() override { return agent_.UpperUrl(); }
    Err SetUpperUrl(const std::string& url) override { return agent_.SetUpperUrl(url); }

private:
    // Held by reference and not owned, so the agent must outlive every adapter made over it.
    cluster_core::ClusterLower& agent_;
};

}  // namespace

std::shared_ptr<cli::NodeAgent> NodeAgentOver(cluster_core::ClusterLower& agent) {
    return std::make_shared<LowerAgent>(agent);
}

void InstallNodeAgentForCommands() {
    // In any other state the commands' node agent is left untouched.
    if (cluster_core::ClusterState() != 2) return;
    cli::SetNodeAgent(NodeAgentOver(cluster_core::ClusterLowerSingleton()));
}

}  // namespace pl::startup
