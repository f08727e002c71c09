#pragma once
// The handler type Replace under /api/replace/: per-site content replacement (a switch and
// rules that replace one text of a site's responses by another), kept in the engine's
// replacement.json, with the engine's hit counters per rule.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Replace {
    core::ResponsePtr AddRules(core::Request& r);
    core::ResponsePtr GetRules(core::Request& r);
    core::ResponsePtr AddRulesInfo(core::Request& r);
    core::ResponsePtr UpdateRules(core::Request& r);
    core::ResponsePtr DeleteRules(core::Request& r);
    core::ResponsePtr ClearHit(core::Request& r);
};

void RegisterReplace();

}  // namespace pl::modules
