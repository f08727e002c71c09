#pragma once
// One row of the MySQL table cluster_nodes as the data pulls of a master read it.
#include <cstdint>
#include <string>

#include "core/common/record_fields.h"

namespace pl::types {

struct NodeInfo {
    int64_t id = 0;
    std::string sid;
    PL_RECORD(NodeInfo, PL_FIELD(id, "id"), PL_FIELD(sid, "sid"))
};

}  // namespace pl::types
