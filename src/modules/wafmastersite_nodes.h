#pragma once
// Routes of Wafmastersite that reach the nodes: the queue run on demand, live figures summed over
// a site's nodes, the nodes of a group, and site logs and log archives here or on a node.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct WafmastersiteNodes {
    core::ResponsePtr SyncTest(core::Request& r);
};

void RegisterWafmastersiteNodes();

}  // namespace pl::modules
