#pragma once
// The handler type Speed under /api/speed/: per-site cache acceleration. The console keeps its
// list of site entries in speed_show.json and rebuilds the engine's map speed.json from it after
// every change; it shows each site's cache figures and clears caches and counters.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Speed {
    core::ResponsePtr AddRules(core::Request& r);
    core::ResponsePtr UpdateRules(core::Request& r);
    core::ResponsePtr DelRules(core::Request& r);
    core::ResponsePtr OpenRuleStatus(core::Request& r);
    core::ResponsePtr UpdateSite(core::Request& r);
    core::ResponsePtr AddRulesInfo(core::Request& r);
    core::ResponsePtr GetRulesInfo(core::Request& r);
    core::ResponsePtr GetList(core::Request& r);
    core::ResponsePtr ClusterGetList(core::Request& r);
    core::ResponsePtr ClearCache(core::Request& r);
    core::ResponsePtr ClearCount(core::Request& r);
};

void RegisterSpeed();

}  // namespace pl::modules
