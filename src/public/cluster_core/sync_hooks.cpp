/*
 * Turns a module's changing actions into requests for a full configuration push by registering a
 * hook after each one that raises the push flag; consoles with a role other than 1 register
 * nothing.
 */
#include "public/cluster_core/sync_hooks.h"

#include "core/registry.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"

namespace pl::cluster_core {

void AddSyncAllHooks(std::string_view module, std::initializer_list<std::string_view> actions) {
    AddSyncAllHooks(core::ModuleRegistry(), ClusterState(), module, actions);
}

void AddSyncAllHooks(core::Registry& registry, int role, std::string_view module,
                     std::initializer_list<std::string_view> actions) {
    if (role != 1) return;
    for (auto action : actions) registry.After(module, action, [] { ToolsSingleton().SyncAll(); });
}

}  // namespace pl::cluster_core
