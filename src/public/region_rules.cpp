/*
 * Edits and queries the lists of regional restriction rules kept in JSON files. Each change passes
 * a lambda to EditList, which checks that the file holds a list and lets the lambda alter it in
 * place; deletions build a second list of the rules to keep and swap it in. Queries read a list
 * and return copies or small summaries. Rules are found by region_id or by a key of their site
 * object: edits touch every match, while the single-rule look-ups stop at the first usable one.
 * GetRulesBySiteId stands apart and reads the per-site settings instead.
 */
#include "public/region_rules.h"

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "public/engine_files.h"
#include "public/site_names.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

constexpr const char* kChina = "中国";
constexpr const char* kOverseas = "海外";
constexpr const char* kAllSite = "allsite";

// Used for matching only: GetAllRegionRules searches these long texts, so a search for "港" finds
// rules on either of the two special names, though neither stored name contains it.
std::string RegionDisplay(const std::string& name) {
    if (name == kChina) return "中国大陆(不包括[中国特别行政区:港,澳,台])";
    if (name == kOverseas) return "中国大陆以外的地区(包括[中国特别行政区:港,澳,台])";
    return name;
}

// A missing key or a value of another type gives an empty text, since get would throw on a
// non-string.
std::string Text(const Json& rule, const char* key) {
    auto it = rule.find(key);
    return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first key of the rule's site object; empty when there is none.
std::string FirstSite(const Json& rule) {
    // A rule may cover several sites; this one key then stands for all of them in listings and
    // look-ups.
    auto it = rule.find("site");
    if (it == rule.end() || !it->is_object() || it->empty()) return {};
    return it->begin().key();
}

// True only for an object, which is what lets the setters below assign rule["status"] or
// rule["count"] on a match without a further type check.
bool HasRegionId(const Json& rule, const std::string& id) {
    if (!rule.is_object()) return false;
    auto it = rule.find("region_id");
    return it != rule.end() && it->is_string() && it->get<std::string>() == id;
}

Err EditList(const std::string& file, const std::function<void(Json::array_t&)>& edit) {
    return UpdateJsonFile(file, [&](Json& list) -> Err {
        // Must come before get_ref, which throws when the value is not an array. The lambda
        // receives the document's own array, not a copy.
        if (!list.is_array()) return Err(std::string("json: cannot decode a ") + JsonKindName(list) + " into a list");
        edit(list.get_ref<Json::array_t&>());
        return {};
    });
}

// Tries the fixed name for all sites first, then the held name for the key, then the older form.
// For example "a.com" is looked up again as "a_com", while a key without dots comes out unchanged
// and gives an empty name instead of a second look-up.
std::string SiteDisplayName(const std::string& key) {
    if (key == kAllSite) return "全部网站";
    if (key.empty()) return {};
    if (auto name = HeldSiteName(key)) return *name;
    // Older rules name a site by its domain.
    std::string lookup = key;
    for (char& c : lookup)
        if (c == '.') c = '_';
    return lookup == key ? std::string() : SiteName(lookup);
}

}  // namespace

std::string ProvinceRuleFile() { return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/province.json"); }
std::string CityRuleFile() { return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/city.json"); }

bool IsAllowOnlyType(const std::string& types) { return types == "allow" || types == "accept"; }

Err AddSpecifyRegionRules(const std::vector<std::string>& site_ids, const std::string& types,
                          const std::vector<std::string>& regions, const std::string& region_id,
                          const std::string& file, const std::string& uri) {
    Json rule = Json::object();
    rule["types"] = types;
    rule["site"] = Json::object();
    // Sites and regions are stored as object keys with the dummy value "1", so a name given twice
    // appears once and membership is a plain key test.
    for (const auto& s : site_ids) rule["site"][s] = "1";
    rule["region"] = Json::object();
    for (const auto& r : regions) rule["region"][r] = "1";
    rule["uri"] = uri;
    rule["region_id"] = region_id;
    rule["status"] = true;
    rule["time"] = clock::Unix();
    rule["count"] = 0;
    // The rule is moved into the list, so this lambda can deliver it only once.
    return EditList(file, [&](Json::array_t& list) { list.push_back(std::move(rule)); });
}

Json GetAllRegionRules(Json list, const std::string& file, const std::string& search) {
    auto rules = ReadListInterfaceFileBytes(file);
    if (!rules.ok()) return list;
    if (!list.is_array()) list = Json::array();
    const auto& items = rules->get_ref<const Json::array_t&>();
    // New rules are appended at the end of the file, so walking backwards puts the newest first.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->is_object()) continue;
        auto site = it->find("site");
        if (site == it->end() || !site->is_object()) continue;
        const std::string key = FirstSite(*it);
        const std::string display = SiteDisplayName(key);
        // A rule for all sites passes whatever the search is. The region_id has to match in full,
        // whereas the display name matches on any part.
        bool keep = search.empty() || key == kAllSite || Text(*it, "region_id") == search ||
                    display.find(search) != std::string::npos;
        if (!keep) {
            if (auto region = it->find("region"); region != it->end() && region->is_object())
                for (const auto& [name, _] : region->items())
                    if (RegionDisplay(name).find(search) != std::string::npos) keep = true;
        }
        if (!keep) continue;
        // The source list is const, so a copy is changed: its "site" turns from an object into the
        // display text, and the other fields stay as stored.
        Json shown = *it;
        shown["site"] = display;
        list.push_back(std::move(shown));
    }
    return list;
}

Result<RegionRuleSite> GetSiteNameByRegionId(const std::string& region_id) {
    RegionRuleSite found;
    for (const auto& file : {ProvinceRuleFile(), CityRuleFile()}) {
        auto rules = ReadListInterfaceFileBytes(file);
        if (!rules.ok()) continue;
        for (const auto& rule : *rules) {
            if (!HasRegionId(rule, region_id)) continue;
            if (auto region = rule.find("region"); region != rule.end() && region->is_object() && region->contains(kOverseas))
                found.overseas = true;
            found.site_id = FirstSite(rule);
            // A matching rule without a site does not end the search; later rules and then the
            // city file are still tried.
            if (!found.site_id.empty()) return found;
        }
    }
    return Result<RegionRuleSite>(found, Err("未找到对应的网站"));
}

Err SetSpecifyRegionStatus(const std::string& region_id, bool status, const std::string& file) {
    // Every rule with this id is changed, and finding none is not an error.
    return EditList(file, [&](Json::array_t& list) {
        for (auto& rule : list)
            if (HasRegionId(rule, region_id)) rule["status"] = status;
    });
}

Err ResetSpecifyRegionCount(const std::string& region_id, const std::string& file) {
    return EditList(file, [&](Json::array_t& list) {
        for (auto& rule : list)
            if (HasRegionId(rule, region_id)) rule["count"] = 0;
    });
}

Result<DeletedRegionRules> DelRegionalRestrictionsRules(const std::vector<std::string>& region_ids,
                                                        const std::string& file) {
    DeletedRegionRules out;
    Err e = EditList(file, [&](Json::array_t& list) {
        Json::array_t kept;
        for (auto& rule : list) {
            bool marked = false;
            for (const auto& id : region_ids) {
                if (!HasRegionId(rule, id)) continue;
                marked = true;
                // Types are joined without a separator, so "refuse" and "allow" give
                // "refuseallow"; region names get a comma between them.
                out.types += Text(rule, "types");
                if (auto region = rule.find("region"); region != rule.end() && region->is_object())
                    for (const auto& [name, _] : region->items()) out.regions += (out.regions.empty() ? "" : ",") + name;
            }
            // Comes after the texts are collected, because a moved rule can no longer be read.
            // Marked rules vanish when the list is replaced.
            if (!marked) kept.push_back(std::move(rule));
        }
        list = std::move(kept);
    });
    // On failure the collected texts are dropped, so a caller never gets names of rules whose
    // removal was not completed.
    if (e) return e;
    return out;
}

Err DelSiteRegion(const std::string& site_id, const std::string& file) {
    // A rule that also covers other sites is removed whole. Only the literal key counts, so
    // deleting one site leaves an "allsite" rule in place.
    return EditList(file, [&](Json::array_t& list) {
        Json::array_t kept;
        for (auto& rule : list) {
            bool covers = false;
            if (rule.is_object())
                if (auto site = rule.find("site"); site != rule.end() && site->is_object()) covers = site->contains(site_id);
            if (!covers) kept.push_back(std::move(rule));
        }
        list = std::move(kept);
    });
}

Result<Json> GetRulesBySiteId(const std::string& site_id) {
    auto all = GetWafSiteConfigRules();
    // A read failure carries an empty object along with the error; a site without an entry, or
    // with one that is no object, gives the empty object and no error.
    if (!all.ok()) return Result<Json>(Json::object(), all.err());
    if (all->is_object())
        if (auto it = all->find(site_id); it != all->end() && it->is_object()) return *it;
    return Json::object();
}

SiteOverseasRule GetSpecifySiteRegionOverseasRules(const std::string& site_id) {
    auto rules = ReadListInterfaceFileBytes(CityRuleFile());
    // An unreadable file looks the same to the caller as a site without a rule.
    if (!rules.ok()) return {};
    return SiteOverseasRuleIn(*rules, site_id);
}

SiteOverseasRule SiteOverseasRuleIn(const Json& city_rules, const std::string& site_id) {
    SiteOverseasRule out;
    if (!city_rules.is_array()) return out;
    for (const auto& rule : city_rules) {
        if (!rule.is_object()) continue;
        auto site = rule.find("site");
        if (site == rule.end()) continue;
        // "site" may be a single id as text or an object with ids as keys; both forms are
        // accepted.
        const bool match = (site->is_string() && site->get<std::string>() == site_id) ||
                           (site->is_object() && site->contains(site_id));
        if (!match) continue;
        auto status = rule.find("status");
        // The first match decides even when it is switched off, and a status that is not a boolean
        // counts as off.
        out.status = status != rule.end() && status->is_boolean() && status->get<bool>();
        out.region_id = Text(rule, "region_id");
        return out;
    }
    return out;
}

}  // namespace pl::pub
