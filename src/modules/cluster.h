#pragma once
// The handler type Cluster: the one route /api/cluster/main that nodes post to. It exists on a
// cluster master only; the server lets this path past the guards and out of the request log,
// and the bus checks every message itself.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Cluster {
    core::ResponsePtr Main(core::Request& r);
};

// On a cluster master: installs the event bus and registers cluster/main. Elsewhere nothing.
void RegisterCluster();
// Registers the route whatever the role (tests).
void RegisterClusterRoute();

}  // namespace pl::modules
