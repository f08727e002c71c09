#pragma once
// What the master-address commands need of the node agent: reading and changing the master
// URL that a controlled node talks to. The cluster package installs its agent at start-up;
// until then every call reports kNodeAgentUnavailable.
#include <memory>
#include <string>

#include "core/common/error.h"

namespace pl::cli {

inline constexpr const char* kNodeAgentUnavailable = "node agent is not available";

class NodeAgent {
public:
    virtual ~NodeAgent();
    // The master URL, "https://" + host + "/api/cluster/main".
    virtual Result<std::string> UpperUrl() = 0;
    // Stores the new master URL in the node's cipher file, then takes it; errors unchanged.
    virtual Err SetUpperUrl(const std::string& url) = 0;
};

// Installs the agent the commands use; nullptr restores the unavailable default.
void SetNodeAgent(std::shared_ptr<NodeAgent> agent);
// The installed agent, or the default that reports kNodeAgentUnavailable. Never null.
std::shared_ptr<NodeAgent> CurrentNodeAgent();

}  // namespace pl::cli
