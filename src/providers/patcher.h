#pragma once
// One-time patches of the engine's data: each runs on the first start that finds no marker
// file of its name under ./data/.tags and never again while the marker stays.
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::providers {

class patcher {
public:
    patcher();  // rootPath = ./data/.tags
    explicit patcher(std::string root) : rootPath(std::move(root)) {}

    // Runs "clear_webcache_v1" (engine statistics, cache and rule-hit log cleared) and
    // "clear_webcache_v2" (rule_hit_list.json written) unless applied; marks each afterwards.
    void Run() const;
    bool isPatched(std::string_view name) const;
    Err patch(std::string_view name) const;

    std::string rootPath;
};

// The patches' steps.
void DeleteSpeedOldData();
void DeleteRulesHitOldData();
void AddHitRuleTypeJson();

}  // namespace pl::providers
