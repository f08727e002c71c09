#pragma once
// The hit counters a cluster master sums over its nodes (MySQL table cluster_rule_hit), read by
// the rule lists that show counts.
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

// Reply text of a list whose counters cannot be read, before the database's error text.
inline constexpr const char* kRuleHitsFailed = "获取列表失败：获取规则命中次数失败 ";

// The rows {rule_id, hit, ext1, ext2, ext3} of the given types whose rule_id is one of the ids,
// by rule_id. No ids: no query and no rows.
Result<std::map<std::string, Json>> ClusterRuleHits(const std::vector<int>& types, const std::vector<std::string>& ids);

}  // namespace pl::pub
