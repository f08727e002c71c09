#pragma once
// This console's own answer to "system/get_system_info" until the cluster event bus is wired:
// the master's start-up asks it for its own node row.
#include <string_view>

#include "core/common/error.h"
#include "providers/mysql.h"

namespace pl::types {
struct ClusterNodeDetail;
}

namespace pl::startup {

// A pusher for events addressed to this console itself: "system/get_system_info" answers
// SelfNodeDetail; any other path is refused (the callback is not called).
Err PushSelfEvent(std::string_view path, const providers::SelfEventCallback& callback);

}  // namespace pl::startup
