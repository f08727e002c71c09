#pragma once
// Files of cache acceleration that more than the cache-rule module touch: the panel's list
// (rule/speed_show.json), the engine's map built from it (rule/speed.json) and the per-site
// cache folders under /www/palisor/wwwroot/. A read-change-write of the map holds the list's
// engine file lock first, then the map's, as the cache-rule editors do.
#include <string>

#include "core/common/json_fwd.h"

namespace pl::pub {

std::string SpeedShowPath();
std::string SpeedMapPath();
std::string WwwRootDir();  // /www/palisor/wwwroot under the host root

// /www/palisor/nginx/conf.d/waf/data/speed_total/ under the host root: the engine's cache
// counters, one folder per site.
std::string SpeedTotalDir();

// A site's cache figures {"hit", "req", "today_hit", "today_req"} from its counters: hit.json,
// total.json, hit/<today>.json and request/<today>.json, each one whole number (white space
// around it allowed); a missing or other file counts 0, and so does a site id that is not one
// plain path component. req is at least hit, today_req at least today_hit. The one reader of
// these counters, for the cache list and for the figures a node sends its master.
Json SiteSpeedFigures(const std::string& site_id);

// Empties the site's cache folder (also its web root) and keeps it, but keeps the ACME challenge
// files of a certificate issuance that may be running. A site id that is not one plain path
// component is refused (false, logged).
bool EmptySiteCacheFolder(const std::string& site_id);

}  // namespace pl::pub
