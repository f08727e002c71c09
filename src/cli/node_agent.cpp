/*
 * Keeps one node agent for the whole process behind a mutex and hands it out as a shared pointer,
 * so a caller's agent stays alive even if another is installed meanwhile.
 */
#include "cli/node_agent.h"

#include <mutex>
#include <utility>

namespace pl::cli {
namespace {

class UnavailableAgent final : public NodeAgent {
public:
    Result<std::string> UpperUrl() override { return Err(kNodeAgentUnavailable); }
    Err SetUpperUrl(const std::string&) override { return Err(kNodeAgentUnavailable); }
};

std::mutex g_mu;
std::shared_ptr<NodeAgent> g_agent;

}  // namespace

NodeAgent::~NodeAgent() = default;

void SetNodeAgent(std::shared_ptr<NodeAgent> agent) {
    std::lock_guard lk(g_mu);
    g_agent = std::move(agent);
}

std::shared_ptr<NodeAgent> CurrentNodeAgent() {
    std::lock_guard lk(g_mu);
    if (g_agent) return g_agent;
    // Built on first need, then shared by later callers.
    static const auto unavailable = std::make_shared<UnavailableAgent>();
    return unavailable;
}

}  // namespace pl::cli
