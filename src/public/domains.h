#pragma once
// The engine's host-to-site map "domains.json": a list of {"name": site id, "domains": host
// names}, kept twice (the mirror under /www/palisor/vhost/site_json/ and the engine copy under
// /www/palisor/nginx/conf.d/waf/config/). Both copies change together under their locks.
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

// Sets the site's element of both copies (mirror first) under their locks: every element named
// site_id is replaced, or removed when the list is empty; a site without an element gets one
// appended (also with an empty list). The list is read from the mirror, or the engine copy when
// the mirror is missing; a file that cannot be read or decoded is an error and nothing is
// written. A copy whose write fails is printed ("Error:") and the other one is still written.
Err WriteDomain(const std::vector<std::string>& server_names, const std::string& site_id);

// The host names of the site's element, or an error when it has none.
Result<std::vector<std::string>> GetDomainEntry(const std::string& site_id);
// The same, telling a site without an element (nothing) from a file that cannot be read (error).
Result<std::optional<std::vector<std::string>>> FindDomainEntry(const std::string& site_id);

// Removes every element named site_id and writes the rest to both copies (mirror first). Only
// a read failure is an error; failed writes are not reported.
Err DelSiteIdDomainFile(const std::string& site_id);

}  // namespace pl::pub
