/*
 * Removes what is stored for a deleted site in four places: two region rule files, a marker table
 * and the verification rule file. DelSiteProtectionRules runs the steps one after another and
 * remembers only the first error, so a failing step does not hold up the next. The verification
 * step reads the list, lets DropSite trim each rule and writes the file back only when something
 * differs.
 */
#include "public/site_protection_cleanup.h"

#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/region_rules.h"
#include "types/paths.h"
#include "types/rule_files.h"

namespace pl::pub {
namespace {

// The site's share of the verification rules: whether the rule goes as a whole.
bool DropSite(types::ManData& rule, const std::string& site_id) {
    // True asks the caller to drop the whole rule. Taking "a" out of {"a","b"} leaves {"b"} and
    // false; finding {"a"} alone gives true with the map untouched, so an emptied map is never
    // left behind.
    if (!rule.Rules) return false;
    for (auto& entry : *rule.Rules) {
        if (!entry.is_object()) continue;
        auto sites = entry.find("sites");
        if (sites == entry.end() || !sites->is_object() || !sites->contains(site_id)) continue;
        if (sites->size() == 1) return true;
        sites->erase(site_id);
    }
    return false;
}

Err DelSiteVerificationRules(const std::string& site_id) {
    const std::string path = types::WafRuleDir() + "cc.json";
    // Taken before the read and held until return, so the read, the change and the write form one
    // step for others using this lock.
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    auto text = ReadFileBytes(path);
    if (!text.ok()) return IsNotExist(text.err()) ? Err() : text.err();
    auto list = JsonDecode(*text);
    if (!list.ok()) return list.err();
    std::vector<types::ManData> rules, kept;
    if (!list->is_null())
        if (Err e = FromJson(*list, rules)) return e;
    bool changed = false;
    for (auto& rule : rules) {
        // DropSite gives false both for an untouched rule and for a trimmed one; comparing the
        // text before and after tells them apart.
        const std::string before = JsonDump(ToJson(rule));
        if (DropSite(rule, site_id)) {
            changed = true;
            continue;
        }
        changed = changed || JsonDump(ToJson(rule)) != before;
        kept.push_back(std::move(rule));
    }
    if (!changed) return {};
    // The list form of the verification editor: unescaped, one line end.
    JsonWriteOptions o;
    o.escape_html = false;
    o.trailing_newline = true;
    auto bytes = JsonEncode(ToJson(kept), o);
    if (!bytes.ok()) return bytes.err();
    return WriteEngineFile(path, *bytes);
}

}  // namespace

Err DelSiteProtectionRules(const std::string& site_id) {
    Err first;
    auto keep = [&first](Err e) {
        if (e && !first) first = std::move(e);
    };
    for (const auto& file : {ProvinceRuleFile(), CityRuleFile()}) {
        Err e = DelSiteRegion(site_id, file);
        // A region file that does not exist holds nothing to remove, so it is no failure.
        if (!IsNotExist(e)) keep(std::move(e));
    }
    auto markers = S("region_free").Where("site_id", site_id).Delete();
    if (!markers.ok()) keep(markers.err());
    keep(DelSiteVerificationRules(site_id));
    return first;
}

}  // namespace pl::pub
