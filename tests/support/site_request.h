#pragma once
// The new-site form the front end sends, for the tests that create sites over the API.
#include <string>
#include <vector>

#include "core/common/json.h"

namespace pl::testing {

// The form for these domains and origins: a plain HTTP site on port 80 with no user include.
inline Json NewSiteRequest(const std::vector<std::string>& domains,
                           const std::vector<std::string>& origins = {"10.0.0.2"}) {
    Json servers = Json::array();
    for (const auto& o : origins) servers.push_back(Json{{"address", o}});
    Json body = Json::object();
    body["site_name"] = domains.empty() ? "site" : domains.front();
    body["domain_list"] = domains;
    body["status"] = 1;
    body["is_cdn"] = 0;
    body["server"] = Json{{"listen_port", Json::array({"80"})},
                          {"listen_ssl_port", Json::array({"443"})},
                          {"listen_ipv6", 0},
                          {"ssl", Json{{"is_ssl", 0}, {"force_https", 0}}},
                          {"upstream", Json{{"polling_algorithm", "round_robin"},
                                            {"host", "$host_optimize"},
                                            {"source_protocol", "http"},
                                            {"server", servers}}},
                          {"user_include_text", ""}};
    return body;
}

}  // namespace pl::testing
