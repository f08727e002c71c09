#pragma once
// Seam to the site model that renders a database-held site's nginx text and has nginx test it
// (the site module fills it at start), and the list of database-held sites. The engine layer's
// start-up repairs re-render through it.
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

using SiteRerenderFn = std::function<Err(const std::string& site_id)>;
// Set once at start by the site module; tests set their own.
void SetSiteRerender(SiteRerenderFn fn);
// Loads the site's record and renders it again; "站点渲染未就绪" while no renderer is set.
Err RerenderSite(const std::string& site_id);

// Renders many sites again as one change: only changed files written, one nginx test and at most
// one reload for the set, a refused site's files taken back and logged (the site module fills it
// at start). "站点渲染未就绪" while no renderer is set.
using SitesRerenderFn = std::function<void(const std::vector<std::string>& site_ids)>;
void SetSitesRerender(SitesRerenderFn fn);
Err RerenderSites(const std::vector<std::string>& site_ids);

// The distinct site ids of the MySQL table site_info; a failure is logged ("取网站信息失败：")
// and given back.
Result<std::vector<std::string>> GetSiteIdByDatabase();

}  // namespace pl::pub
