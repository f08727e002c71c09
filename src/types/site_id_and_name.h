#pragma once
// One row of the MySQL table site_info as the site lists read it.
#include <cstdint>
#include <string>

#include "core/common/record.h"

namespace pl::types {

struct SiteIdAndName {
    std::string SiteId;
    std::string SiteName;
    int64_t CreateTime = 0;
    PL_RECORD(SiteIdAndName, PL_FIELD(SiteId, "site_id"), PL_FIELD(SiteName, "site_name"),
              PL_FIELD(CreateTime, "create_time"))
};

}  // namespace pl::types
