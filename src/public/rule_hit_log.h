#pragma once
// The engine's rule-hit log (one "|"-separated line per hit) and the file of the hit kinds it
// records, as the reports, the start-up patches and the jobs read and change them.
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "types/rule_files.h"

namespace pl::pub {

// /www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json under the host root.
std::string RuleHitLogPath();
// /www/palisor/nginx/conf.d/waf/rule/rule_hit_list.json under the host root.
std::string RuleHitTypePath();

// A line of 12 fields (status, key, timestimp, server_name, uri, rule_name, rule_type, rule_ps,
// ip, ip_country, ip_province, ip_city) as a hit row, with server_name_ (dots made "_") and
// timestimp as a number (0 when it is none). A line of another count keeps its first nine fields
// and empty region texts; one of fewer than nine gives nothing.
std::optional<Json> ParseRuleHitLine(std::string_view line);

// Asks the engine to drop its hit records (clean_plwaf_logs, 15 s; the answer is not read) and
// removes the log under its lock. True when there was a file to remove.
Result<bool> ClearRuleHitLog();

// Every kind but the verification and content-replacement hits.
types::RuleHitType DefaultRuleHitType();
// Writes the record compactly, keys in their declared order, under the file's lock.
Err WriteRuleHitType(const std::string& path, const types::RuleHitType& kinds);

}  // namespace pl::pub
