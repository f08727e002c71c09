#pragma once
// The handler type OptLog under /api/opt_log/: the operation log, paged and searchable, with the
// name of the user who acted.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct OptLog {
    core::ResponsePtr List(core::Request& r);
};

// Registers opt_log/list. Call once at start.
void RegisterOptLog();

}  // namespace pl::modules
