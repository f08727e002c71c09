#pragma once
// The handler type Nginx under /api/nginx/: TCP/UDP port-forwarding routes (the site, certificate
// and log routes of the file-held model join this type).
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Nginx {
    core::ResponsePtr AddTcpLoadBalance(core::Request& r);
    core::ResponsePtr ModifyTcpLoadBalance(core::Request& r);
    core::ResponsePtr DelTcpLoadBalance(core::Request& r);
    core::ResponsePtr GetTcpLoadBalance(core::Request& r);
    core::ResponsePtr ClearTcpLoadBalanceCount(core::Request& r);
};

// Registers the nginx/ routes. Call once at start.
void RegisterNginx();

}  // namespace pl::modules
