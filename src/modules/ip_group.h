#pragma once
// The handler type Inset under /api/inset/: the named IP groups of ip_group.json that the allow
// and deny lists and the verification rules use by name, and a read-only view of the
// malicious-IP list.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Inset {
    core::ResponsePtr SetIpGroup(core::Request& r);
    core::ResponsePtr EditIpGroup(core::Request& r);
    core::ResponsePtr DelIpGroup(core::Request& r);
    core::ResponsePtr GetByNameIp(core::Request& r);
    core::ResponsePtr IpList(core::Request& r);
    core::ResponsePtr IpNameList(core::Request& r);
    core::ResponsePtr GetMaliciousIpList(core::Request& r);
};

void RegisterInset();

}  // namespace pl::modules
