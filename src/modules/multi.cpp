/*
 * Turns each request into one call on the access package, passing the caller's user id along, and
 * wraps the result as a reply. The listing methods answer with Success directly. The changing
 * methods first decode the body through ReadBody, then hand the outcome to Changed, which picks
 * the reply. Rights are not decided here: a refusal comes back from the access package as an
 * error.
 */
#include "modules/multi.h"

#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/access/access.h"
#include "public/db_helpers.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The body of RemoveRole; one request can name several roles.
struct RoleIds {
    std::vector<int64_t> role_ids;
    PL_RECORD(RoleIds, PL_FIELD(role_ids, "role_ids"))
};

struct Uids {
    std::vector<int64_t> uids;
    PL_RECORD(Uids, PL_FIELD(uids, "uids"))
};

template <class T>
Err ReadBody(core::Request& r, T& out) {
    // The prefix tells a body that could not be decoded from an error of the change itself.
    // Callers return at once on it, so the access package is not called with a half-filled record.
    if (auto e = core::GetParamsFromRequestToStruct(r, out)) return Err("获取请求参数失败：" + e.Error());
    return {};
}

// The reply of a change: a refusal of rights is 403, any other error a Fail.
ResponsePtr Changed(const Err& e) {
    if (!e) return Success("操作成功");
    // A refusal is recognised by its exact text. If a layer in between added a prefix to it, the
    // reply would become an ordinary Fail instead of the 403.
    if (e.Error() == access::kNoRightText) return core::CreateJsonResponse(-1, Json(access::DeniedText()), 403);
    return Fail(e);
}

}  // namespace

ResponsePtr Multi::RoleList(core::Request& r) { return Success(access::GetRbac().RoleList(pub::GetUid(r))); }

ResponsePtr Multi::UpdateRole(core::Request& r) {
    access::RoleItem item;
    if (auto e = ReadBody(r, item)) return Fail(e);
    return Changed(access::GetRbac().UpdateRole(pub::GetUid(r), item));
}

ResponsePtr Multi::RemoveRole(core::Request& r) {
    RoleIds in;
    if (auto e = ReadBody(r, in)) return Fail(e);
    return Changed(access::GetRbac().RemoveRole(pub::GetUid(r), in.role_ids));
}

ResponsePtr Multi::UserList(core::Request& r) { return Success(access::GetRbac().UserList(pub::GetUid(r))); }

ResponsePtr Multi::UpdateUser(core::Request& r) {
    access::UserItem item;
    if (auto e = ReadBody(r, item)) return Fail(e);
    return Changed(access::GetRbac().UpdateUser(pub::GetUid(r), item));
}

ResponsePtr Multi::UpdateUserPassword(core::Request& r) {
    access::UserSecretItem item;
    if (auto e = ReadBody(r, item)) return Fail(e);
    return Changed(access::GetRbac().UpdatePassword(pub::GetUid(r), item));
}

ResponsePtr Multi::RemoveUser(core::Request& r) {
    Uids in;
    if (auto e = ReadBody(r, in)) return Fail(e);
    return Changed(access::GetRbac().RemoveUser(pub::GetUid(r), in.uids));
}

ResponsePtr Multi::NodeList(core::Request& r) { return Success(access::GetRbac().List(pub::GetUid(r))); }

ResponsePtr Multi::MenuList(core::Request& r) { return Success(access::GetMenu().List(pub::GetUid(r))); }

// Same tree as MenuList, under a second route name.
ResponsePtr Multi::WebsiteList(core::Request& r) { return MenuList(r); }

void RegisterMulti() {
    // The registry holds on to this address, so the object has to outlive the call.
    static Multi instance;
    core::RegisterModule(&instance, "Multi",
                         {PL_METHOD(Multi, RoleList), PL_METHOD(Multi, UpdateRole), PL_METHOD(Multi, RemoveRole),
                          PL_METHOD(Multi, UserList), PL_METHOD(Multi, UpdateUser),
                          PL_METHOD(Multi, UpdateUserPassword), PL_METHOD(Multi, RemoveUser),
                          PL_METHOD(Multi, NodeList), PL_METHOD(Multi, MenuList), PL_METHOD(Multi, WebsiteList)});
}

}  // namespace pl::modules
