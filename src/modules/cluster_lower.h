#pragma once
// The node-management module ClusterLower of a cluster master (routes cluster_lower/...): install
// commands and their progress, adding, editing, listing, upgrading, repairing and removing nodes,
// and one node's dashboard and per-minute charts. Not the node agent of cluster_core.
#include <shared_mutex>
#include <string>

#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

class ClusterLower {
public:
    core::ResponsePtr Create(core::Request& r);
    core::ResponsePtr Update(core::Request& r);
    core::ResponsePtr Remove(core::Request& r);
    core::ResponsePtr List(core::Request& r);
    core::ResponsePtr GetIps(core::Request& r);
    core::ResponsePtr InstallCommand(core::Request& r);
    core::ResponsePtr InstallStatus(core::Request& r);
    core::ResponsePtr Upgrade(core::Request& r);
    core::ResponsePtr Repair(core::Request& r);
    core::ResponsePtr Dashboard(core::Request& r);
    core::ResponsePtr ChartData(core::Request& r);

private:
    core::ResponsePtr pushVersionCommand(core::Request& r, bool upgrade);
    // Guards ./data/.cluster-server-ips and the making of the master's own node row.
    std::shared_mutex mu_;
};

// On a cluster master: registers the module and the rule-set push after create. Elsewhere nothing.
void RegisterClusterLower();
// Registers the routes whatever the role (tests).
void RegisterClusterLowerRoutes();

}  // namespace pl::modules
