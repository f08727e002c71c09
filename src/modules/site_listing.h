#pragma once
// The site list of the database-held model and the move of file-held sites into it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::types {
struct SiteJson;
}
namespace pl::pub {
struct SiteJson;
}

namespace pl::modules {

// Moves every registered file-held site that still has its record file and that site_info does
// not hold yet into site_info and site_check, one transaction per site, and removes its record
// file after the commit. The record folder is read first (no record left: nothing else is read)
// and one query asks which of those site_info holds. One call at a time in the process. A site
// that cannot be read or stored keeps its file and is logged; the others still move. Gives the
// first failure.
Err SiteListSingleToCluster();

// The database record of a file-held record under its registry key.
types::SiteJson MigratedSite(const std::string& site_id, const pub::SiteJson& file);

// The enabled region rules (province, then city) that name the site or every site.
Json GetSpecifySiteRegionRules(const std::string& site_id);

}  // namespace pl::modules
