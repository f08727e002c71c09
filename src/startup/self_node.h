#pragma once
// Events the master's start-up addresses to this console itself (its own node row).
#include <string_view>

#include "core/common/error.h"
#include "providers/mysql.h"

namespace pl::startup {

// Pushes the event to this console's own sid through the cluster bus: on a master it runs in
// the node agent's registry ("system/get_system_info" answers the console's facts); the
// callback gets the handler's status and data, and its error is the push's result.
Err PushSelfEvent(std::string_view path, const providers::SelfEventCallback& callback);

}  // namespace pl::startup
