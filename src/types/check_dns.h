#pragma once
// The origin host-name watch as a site record holds it (both site models).
#include <cstdint>
#include <map>
#include <string>

#include "core/common/record.h"

namespace pl::types {

struct ReturnDomainDns {
    std::map<std::string, std::string> Address;
    PL_RECORD(ReturnDomainDns, PL_FIELD_NULLEMPTY(Address, "address"))
};

struct CheckDns {
    int64_t Status = 0;
    int64_t InspectionTime = 0;
    std::map<std::string, ReturnDomainDns> DomainAddress;
    PL_RECORD(CheckDns, PL_FIELD(Status, "status"), PL_FIELD(InspectionTime, "inspection_time"),
              PL_FIELD_NULLEMPTY(DomainAddress, "domain_address"))
};

}  // namespace pl::types
