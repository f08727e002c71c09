#pragma once
// Watch of origin host names: for the sites listed in site_return_domain_check, the origin names
// are resolved again and again; a changed and stable answer is stored and nginx reloaded (once
// per run) so it connects to the new addresses.
#include <map>
#include <string>

#include "core/common/error.h"

namespace pl::pub {

// host name -> "1", and host name -> {address -> "1"} (the stored parse_info form).
using HostSet = std::map<std::string, std::string>;
using HostAnswer = std::map<std::string, std::map<std::string, std::string>>;

// The origin host names (no IP addresses) of a database-held site; "网站配置不存在" without a
// site_info row.
Result<HostSet> GetSiteReturnDomain(const std::string& site_id);
// Each name with its addresses (resolver.h, time-limited). The first failed look-up ends it with
// its error and the answer so far.
Result<HostAnswer> GetDomainParse(const HostSet& hosts);
// The stored parse_info text of an answer.
Result<std::string> EncodeHostAnswer(const HostAnswer& answer);
// The job body; a run that starts while another is running returns at once.
void SiteSourceAddressAutoCheck();

}  // namespace pl::pub
