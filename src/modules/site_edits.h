#pragma once
// The edits of a stored site that modify_site applies to a working copy: domains and ports,
// origin servers, and the move to another load-balance group. None of them writes the record,
// renders it or queues it; the caller's change road does.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}
namespace pl::types {
struct SiteJson;
}

namespace pl::modules {

// Host names of a domain list: trimmed, scheme removed, lower-cased.
std::set<std::string> getDomain(const std::vector<std::string>& domains);

// Replaces the domain list and both port lists of `stored` by the request's after checking them
// against the other sites' site_check rows. Reads the database, writes nothing.
Result<types::SiteJson> UpdateDomain(const types::SiteJson& stored, const types::SiteJson& request);

// Removes the request's listen tags ("domain:port") from the site and deletes, through tx, the
// site's site_check rows of the domains and ports no remaining tag has. A site whose stored tags
// do not cover every domain and plain port it serves is taken as every domain on every plain
// port. A change that would leave it without a domain (or without a plain port and TLS) is
// refused.
Result<types::SiteJson> DelDomain(db::MySql& tx, const types::SiteJson& stored, const types::SiteJson& request);

// The four origin kinds (request "types": modifyUpstream, addUpstreamNode, delUpstreamNode,
// modifyUpstreamNode). Gives the changed record and the text for the operation log.
Result<std::pair<types::SiteJson, std::string>> ModifyUpstream(const types::SiteJson& working,
                                                               const types::SiteJson& request);

// Moves the site to the request's group: queues, through tx, a removal of the site for the old
// group's nodes (the route queues the site for the new group's nodes with its own row), then
// sets load_group_id. Gives the group's display name too.
Result<std::pair<types::SiteJson, std::string>> ModifyLoadBalance(db::MySql& tx, const types::SiteJson& working,
                                                                   const types::SiteJson& request);

}  // namespace pl::modules
