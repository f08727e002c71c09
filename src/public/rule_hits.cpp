/*
 * Fetches the hit-counter rows for the given types and rule ids in one query and returns them in a
 * map keyed by rule id.
 */
#include "public/rule_hits.h"

#include "core/common/json.h"
#include "public/database.h"

namespace pl::pub {

Result<std::map<std::string, Json>> ClusterRuleHits(const std::vector<int>& types, const std::vector<std::string>& ids) {
    std::map<std::string, Json> out;
    if (ids.empty()) return out;
    auto rows = M("cluster_rule_hit")
                    .Field({"rule_id", "hit", "ext1", "ext2", "ext3"})
                    .WhereIn("type", types)
                    .WhereIn("rule_id", ids)
                    .Select();
    if (!rows.ok()) return rows.err();
    for (auto& row : *rows) {
        // Rows whose rule_id is not text are skipped; if two rows share an id, the later one
        // replaces the earlier.
        const Json& id = row["rule_id"];
        if (id.is_string()) out[id.get<std::string>()] = std::move(row);
    }
    return out;
}

}  // namespace pl::pub
