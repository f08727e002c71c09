#pragma once
// Files of cache acceleration that more than the cache-rule module touch: the panel's list
// (rule/speed_show.json), the engine's map built from it (rule/speed.json) and the per-site
// cache folders under /www/palisor/wwwroot/. A read-change-write of the map holds the list's
// engine file lock first, then the map's, as the cache-rule editors do.
#include <string>

namespace pl::pub {

std::string SpeedShowPath();
std::string SpeedMapPath();
std::string WwwRootDir();  // /www/palisor/wwwroot under the host root

// Empties the site's cache folder (also its web root) and keeps it, but keeps the ACME challenge
// files of a certificate issuance that may be running. A site id that is not one plain path
// component is refused (false, logged).
bool EmptySiteCacheFolder(const std::string& site_id);

}  // namespace pl::pub
