#pragma once
// The handler type Manm under /api/manm/: the human/machine verification rules of the engine's
// rule/cc.json (add, edit, switch, list, delete, hit reset), and the conversion of the condition
// items an administrator sends into the engine's condition entries.
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Manm {
    core::ResponsePtr AddRules(core::Request& r);
    core::ResponsePtr UpdateRules(core::Request& r);
    core::ResponsePtr DelRules(core::Request& r);
    core::ResponsePtr OffAuthtype(core::Request& r);
    core::ResponsePtr ClearCount(core::Request& r);
    core::ResponsePtr GetList(core::Request& r);
};

void RegisterManm();

namespace manm {

// The condition items {"t", "match", "value", "sub_v"} turned into engine condition entries.
// err is set when the request must fail: "错误信息:\n" and every item's problem in item order,
// or (invalid is false then) a value of the wrong kind that rejects the whole request.
struct MergedRules {
    std::vector<Json> entries;  // in the engine's order: sites, city, ip, ipv6, url
    std::string rule_log;  // readable description
    Err err;
    bool invalid = false;  // some item had a problem (the "错误信息" form of err)
};
MergedRules MergeRules(const Json& items);

// The rule weight of the items: ip and ipv6 5, city 4, url param 3, other url 2, sites 1.
int64_t RuleWeight(const Json& items);

// The name of a verification kind ("" for an unknown one).
std::string KindName(std::string_view auth_type);
// Whether the value names one of the verification kinds ("js", "huadong", "renji").
bool IsKind(const Json& auth_type);

// A stored rule in the form the listing shows: site names beside site ids, v4 numbers dotted.
void ToDisplayForm(Json& rule);
// Whether any text of the rule (at any depth, list elements that are objects included)
// contains the keyword.
bool ContainsKeyword(const Json& rule, std::string_view keyword);

}  // namespace manm

}  // namespace pl::modules
