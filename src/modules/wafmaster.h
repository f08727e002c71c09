#pragma once
// DNS vendor accounts, records, domain lists and domain checks (handler type Wafmaster under
// /api/wafmaster/). The vendor calls live in modules/dns_vendor.h.
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Wafmaster {
    core::ResponsePtr CreateApiKey(core::Request& r);
    core::ResponsePtr UpdateDnsRecord(core::Request& r);
    core::ResponsePtr DeleteDnsRecord(core::Request& r);
    core::ResponsePtr GetDnsList(core::Request& r);
    core::ResponsePtr GetDnsManufacturerList(core::Request& r);
    core::ResponsePtr GetAllowLine(core::Request& r);
    core::ResponsePtr CreateRecord(core::Request& r);
    core::ResponsePtr ModifyRecord(core::Request& r);
    core::ResponsePtr DeleteRecord(core::Request& r);
    core::ResponsePtr GetDnsRecord(core::Request& r);
    core::ResponsePtr CreateDomainDnsRecord(core::Request& r);
    core::ResponsePtr GetAliyunDnsRecord(core::Request& r);
    core::ResponsePtr CreateAliyunRecord(core::Request& r);
    core::ResponsePtr ModifyAliyunRecord(core::Request& r);
    core::ResponsePtr DeleteAliyunRecord(core::Request& r);
    core::ResponsePtr GetDnsDomainList(core::Request& r);
    core::ResponsePtr GetDnsStatusByDomain(core::Request& r);
    core::ResponsePtr GetFreeInfo(core::Request& r);
    core::ResponsePtr CheckDnsDomain(core::Request& r);
};

// Registers the routes. Call once at start, in every role.
void RegisterWafmaster();

// The vendor choice list of the group forms (types "dns": the two fixed vendors).
Result<Json> GetDnsManufacturerListV2(const std::string& types);

// Entry check of a domain list: "0" bad port, "1" dotted quad that is no address, "2" no valid
// host, "3" some entry is a host name, "" all are addresses.
std::string CheckDomainIp(const std::vector<std::string>& entries);
// Root domains of the host-name entries and the address entries.
void GetDomainAndIp(const std::vector<std::string>& entries, std::set<std::string>& roots, std::set<std::string>& ips);

}  // namespace pl::modules
