#pragma once
// The handler type Monitor under /api/monitor/: the host resource history chart, one point per
// minute of the last hour, day or week, from the host and disk history tables and the engine's
// per-minute traffic.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Monitor {
    core::ResponsePtr History(core::Request& r);
};

// Registers monitor/history. Call once at start.
void RegisterMonitor();

}  // namespace pl::modules
