#pragma once
// One minute of a node's traffic, as the master's history job stores it.
#include <cstdint>

#include "core/common/record_fields.h"

namespace pl::cluster_core {

struct ClusterNodeHistory {
    int64_t TotalRequest = 0;
    uint64_t Qps = 0;
    uint64_t ResourceTime = 0;
    uint64_t Upload = 0;
    uint64_t Download = 0;
    int64_t Err40x = 0, Err499 = 0, Err500 = 0, Err502 = 0, Err503 = 0, Err504 = 0;
    int64_t CreateTime = 0;  // unix seconds of the minute
    PL_RECORD(ClusterNodeHistory, PL_FIELD(TotalRequest, "total_request"), PL_FIELD(Qps, "qps"),
              PL_FIELD(ResourceTime, "resource_time"), PL_FIELD(Upload, "upload"), PL_FIELD(Download, "download"),
              PL_FIELD(Err40x, "err_40x"), PL_FIELD(Err499, "err_499"), PL_FIELD(Err500, "err_500"),
              PL_FIELD(Err502, "err_502"), PL_FIELD(Err503, "err_503"), PL_FIELD(Err504, "err_504"),
              PL_FIELD(CreateTime, "create_time"))
};

}  // namespace pl::cluster_core
