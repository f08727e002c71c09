#pragma once
// Site records for the site tests, filled as a creation fills them but without the database.
#include <string>
#include <vector>

#include "modules/site_record.h"
#include "types/site.h"

namespace pl::testing {

// The front end's new-site form: round robin, Host $host_optimize, plain HTTP to the origins,
// listen 80, running; then the defaults of a new site under the given id.
inline types::SiteJson NewSite(const std::string& id, std::vector<std::string> domains,
                               const std::vector<std::string>& origins = {"10.0.0.2"}, int64_t now = 1700000000) {
    types::SiteJson s;
    s.SiteID = id;
    s.SiteName = id;
    s.Status = 1;
    s.DomainList = std::move(domains);
    s.Server.ListenPort = {"80"};
    auto& up = s.Server.Upstream;
    up.PollingAlgorithm = "round_robin";
    up.Host = "$host_optimize";
    up.SourceProtocol = "http";
    for (const auto& o : origins) {
        types::SiteUpstream srv;
        srv.Address = o;
        up.Server.push_back(srv);
    }
    modules::ApplySiteDefaults(s, now);
    return s;
}

}  // namespace pl::testing
