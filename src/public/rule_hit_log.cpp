/*
 * Parses lines of the engine's hit log into JSON rows, clears that log, and supplies and stores
 * the switches for the hit kinds to record. Parsing works on the text alone, while clearing and
 * storing change files under the engine's file locks.
 */
#include "public/rule_hit_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/engine_files.h"
#include "public/http_post_by_token.h"

namespace pl::pub {
namespace {
// The position in this table is the field's position in a log line, so reordering it would
// mislabel the values.
constexpr const char* kHitKeys[] = {"status",    "key",     "timestimp", "server_name", "uri",         "rule_name",
                                    "rule_type", "rule_ps", "ip",        "ip_country",  "ip_province", "ip_city"};
}

std::string RuleHitLogPath() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json"); }
std::string RuleHitTypePath() { return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/rule_hit_list.json"); }

std::optional<Json> ParseRuleHitLine(std::string_view line) {
    std::vector<std::string_view> f;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string_view::npos; start = bar + 1)
        f.push_back(line.substr(start, bar - start));
    f.push_back(line.substr(start));
    if (f.size() < 9) return std::nullopt;
    const bool full = f.size() == 12;
    Json row = Json::object();
    // With 10 fields, 0 to 8 are kept and the last three keys become empty texts. The test also
    // keeps f[i] from being read past the end of a short line.
    for (size_t i = 0; i < 12; ++i) row[kHitKeys[i]] = i < 9 || full ? std::string(f[i]) : std::string();
    int64_t ts = 0;
    if (!common::ParseInt64(f[2], ts)) ts = 0;
    // Replaces the text stored by the loop with the number.
    row["timestimp"] = ts;
    std::string under(f[3]);
    std::replace(under.begin(), under.end(), '.', '_');
    row["server_name_"] = std::move(under);
    return row;
}

Result<bool> ClearRuleHitLog() {
    (void)HttpPostByToken(EngineControlUrl("/clean_plwaf_logs"), 15);
    const std::string path = RuleHitLogPath();
    if (!common::PathExists(path)) return false;
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    // The file may disappear between the existence check and this call, so ENOENT counts as
    // removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err::FromErrno("remove " + path);
    return true;
}

types::RuleHitType DefaultRuleHitType() {
    types::RuleHitType t;
    t.IpWhite = t.IpBlack = t.UriWhite = t.UriBlack = t.UaWhite = t.UaBlack = true;
    t.Customize = t.CustomizeCc = t.Region = t.MaliciousIp = true;
    t.ManMachine = t.Replace = false;
    return t;
}

Err WriteRuleHitType(const std::string& path, const types::RuleHitType& kinds) {
    auto text = JsonEncode(ToJson(kinds));
    if (!text.ok()) {
        logging::Error("转json失败：", text.err());
        return text.err();
    }
    return WriteEngineFile(path, *text);
}

}  // namespace pl::pub
