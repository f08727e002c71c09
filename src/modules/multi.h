#pragma once
// The handler type Multi under /api/multi/: users, roles and the menu and rights trees, thin
// calls on the access package with the caller's user id.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Multi {
    core::ResponsePtr RoleList(core::Request& r);
    core::ResponsePtr UpdateRole(core::Request& r);
    core::ResponsePtr RemoveRole(core::Request& r);
    core::ResponsePtr UserList(core::Request& r);
    core::ResponsePtr UpdateUser(core::Request& r);
    core::ResponsePtr UpdateUserPassword(core::Request& r);
    core::ResponsePtr RemoveUser(core::Request& r);
    core::ResponsePtr NodeList(core::Request& r);
    core::ResponsePtr MenuList(core::Request& r);
    core::ResponsePtr WebsiteList(core::Request& r);
};

// Registers the ten routes of Multi. Call once at start.
void RegisterMulti();

}  // namespace pl::modules
