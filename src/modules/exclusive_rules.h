#pragma once
// The handler type Exclusive under /api/exclusive/: one verification mode per site, kept in the
// console's own files ./tmp/excl_show.json (the list as shown and edited), ./tmp/exclusive.json
// (the same rules by site name, rebuilt when a rule is added) and ./tmp/excl_backup.json (the
// site map before its last rebuild). Only these actions read the files.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Exclusive {
    core::ResponsePtr AddRules(core::Request& r);
    core::ResponsePtr DelRules(core::Request& r);
    core::ResponsePtr GetList(core::Request& r);
    core::ResponsePtr RuleStatus(core::Request& r);
    core::ResponsePtr ClearCount(core::Request& r);
    core::ResponsePtr UpdateRules(core::Request& r);
};

void RegisterExclusive();

}  // namespace pl::modules
