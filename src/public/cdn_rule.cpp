/*
 * Reads the engine's site settings afresh on each call and walks down to one site's switch; a
 * missing file, wrong type or absent key ends the walk with false.
 */
#include "public/cdn_rule.h"

#include "core/common/json.h"
#include "public/files.h"
#include "types/paths.h"

namespace pl::pub {

bool GetCdnRule(const std::string& site_id) {
    auto bytes = ReadFileBytes(types::WafSiteJsonPath());
    if (!bytes.ok()) return false;
    auto settings = JsonDecode(*bytes);
    if (!settings.ok() || !settings->is_object()) return false;
    auto it = settings->find(site_id);
    if (it == settings->end() || !it->is_object()) return false;
    auto cdn = it->find("cdn");
    return cdn != it->end() && cdn->is_boolean() && cdn->get<bool>();
}

}  // namespace pl::pub
