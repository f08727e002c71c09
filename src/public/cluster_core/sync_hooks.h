#pragma once
// On a cluster master, a handler module's changing actions ask for the full configuration
// push after they run (successful or not). Each module lists its own actions at registration:
//
//   pl::cluster_core::AddSyncAllHooks("Limit", {"AddIpBlack", "DelIpBlack"});
#include <initializer_list>
#include <string_view>

namespace pl::core {
class Registry;
}

namespace pl::cluster_core {

// On the process's registry, when this console is a cluster master (role 1).
void AddSyncAllHooks(std::string_view module, std::initializer_list<std::string_view> actions);
// The same on a given registry for a given role.
void AddSyncAllHooks(core::Registry& registry, int role, std::string_view module,
                     std::initializer_list<std::string_view> actions);

}  // namespace pl::cluster_core
