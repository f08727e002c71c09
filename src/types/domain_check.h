#pragma once
// What the domain probe found out about one domain before a site is added.
#include <string>
#include <vector>

#include "core/common/record_fields.h"

namespace pl::types {

struct DomainSourceIps {
    std::vector<std::string> IntranetIpList;
    std::vector<std::string> ExtranetIpList;
    PL_RECORD(DomainSourceIps, PL_FIELD(IntranetIpList, "intranet_ip_list"), PL_FIELD(ExtranetIpList, "extranet_ip_list"))
};

struct DomainCheck {
    std::string Sitename;
    bool Status = false;  // plain HTTP answered 200-399
    DomainSourceIps SourceIpList;
    bool IsCdn = false;
    bool IsHttps = false;  // HTTPS answered 200-399
    bool IsForceHttps = false;
    PL_RECORD(DomainCheck, PL_FIELD(Sitename, "sitename"), PL_FIELD(Status, "status"),
              PL_FIELD(SourceIpList, "source_ip_list"), PL_FIELD(IsCdn, "is_cdn"), PL_FIELD(IsHttps, "is_https"),
              PL_FIELD(IsForceHttps, "is_force_https"))
};

}  // namespace pl::types
