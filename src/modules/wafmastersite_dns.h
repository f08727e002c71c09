#pragma once
// DNS records of a site's domains for the nodes of its load-balance group (routes of
// Wafmastersite: one_key_parse, get_site_domain_parse, get_parse_record_by_domain).
#include <optional>
#include <string>

#include "core/common/error.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct WafmastersiteDns {
    core::ResponsePtr OneKeyParse(core::Request& r);
    core::ResponsePtr GetSiteDomainParse(core::Request& r);
    core::ResponsePtr GetParseRecordByDomain(core::Request& r);
};

// Registers the three routes under Wafmastersite. Call once at start, in every role.
void RegisterWafmastersiteDns();

// Whether the host name resolves (through the resolver seam, with its time limit) to the
// address, compared as text.
bool CheckDomainParseByAddress(const std::string& host, const std::string& address);

// The address of a resident node of the registry (cluster_nodes, type 1): nothing when the
// registry does not know it as one, an error when it cannot be read or its stored facts
// cannot be decoded.
Result<std::optional<std::string>> ResidentNodeAddress(const std::string& sid);

}  // namespace pl::modules
