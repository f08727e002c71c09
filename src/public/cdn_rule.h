#pragma once
// The CDN switch of a site in the engine's per-site settings.
#include <string>

namespace pl::pub {

// The boolean "cdn" of the site's entry in the engine copy of site.json
// (/www/palisor/nginx/conf.d/waf/config/site.json); false when the file cannot be read or has
// no such entry.
bool GetCdnRule(const std::string& site_id);

}  // namespace pl::pub
