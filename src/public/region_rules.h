#pragma once
// The regional restriction rule files of the engine, rule/province.json and rule/city.json: each a
// JSON list of rules {types, site {id: "1"}, region {name: "1"}, uri, region_id, status, time, count}.
// Changes are read-change-write under the file's lock; listing and look-ups never write. None of
// these tells the engine; the callers do.
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

std::string ProvinceRuleFile();  // /www/palisor/nginx/conf.d/waf/rule/province.json
std::string CityRuleFile();      // /www/palisor/nginx/conf.d/waf/rule/city.json

// "refuse" blocks the regions; "allow" and "accept" (the word the settings editor stores) both
// allow only the regions.
bool IsAllowOnlyType(const std::string& types);

// Appends one rule (status true, count 0, time now). A missing file is the not-exist error and
// nothing is created; a file that is no JSON list gives the decoding error.
Err AddSpecifyRegionRules(const std::vector<std::string>& site_ids, const std::string& types,
                          const std::vector<std::string>& regions, const std::string& region_id,
                          const std::string& file, const std::string& uri);
// The list with this file's rules that match the search appended, newest first, "site" replaced by
// the site's display name. An unreadable file leaves the list as it was.
Json GetAllRegionRules(Json list, const std::string& file, const std::string& search);

struct RegionRuleSite {
    std::string site_id;
    bool overseas = false;
};
// The site of the first rule with the id (province.json, then city.json); "未找到对应的网站".
Result<RegionRuleSite> GetSiteNameByRegionId(const std::string& region_id);

Err SetSpecifyRegionStatus(const std::string& region_id, bool status, const std::string& file);
Err ResetSpecifyRegionCount(const std::string& region_id, const std::string& file);

struct DeletedRegionRules {
    std::string types;    // the types of the deleted rules, joined
    std::string regions;  // their region names joined by ","
};
Result<DeletedRegionRules> DelRegionalRestrictionsRules(const std::vector<std::string>& region_ids,
                                                        const std::string& file);
// Removes every rule that covers the site (site deletion).
Err DelSiteRegion(const std::string& site_id, const std::string& file);

// The site's entry of the per-site settings (an empty object when none).
Result<Json> GetRulesBySiteId(const std::string& site_id);

// The site's overseas rule of city.json: {status, region_id} of its first rule (false and "" when none).
struct SiteOverseasRule {
    bool status = false;
    std::string region_id;
};
SiteOverseasRule GetSpecifySiteRegionOverseasRules(const std::string& site_id);
// The same over a city list already read (lists of many sites read it once).
SiteOverseasRule SiteOverseasRuleIn(const Json& city_rules, const std::string& site_id);

}  // namespace pl::pub
