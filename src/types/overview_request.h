#pragma once
// One minute of the dashboard's request chart: the rows of all sites of that minute added up.
#include <cstdint>
#include <string>

#include "core/common/record_fields.h"

namespace pl::types {

struct OverViewRequest {
    int64_t Id = 0;  // id of the minute's last request_total row; 0 for a filled minute
    std::string Date;  // local YYYY-MM-DD
    int64_t Err499 = 0;
    int64_t Err502 = 0;
    int64_t Err504 = 0;
    int64_t Hour = 0;
    int64_t Minute = 0;
    int64_t Request = 0;
    int64_t Datam = 0;      // minute of the day, 0-1439
    int64_t Timestamp = 0;  // unix seconds of the minute's start, local zone
    PL_RECORD(OverViewRequest, PL_FIELD(Id, "id"), PL_FIELD(Date, "date"), PL_FIELD(Err499, "err_499"),
              PL_FIELD(Err502, "err_502"), PL_FIELD(Err504, "err_504"), PL_FIELD(Hour, "hour"),
              PL_FIELD(Minute, "minute"), PL_FIELD(Request, "request"), PL_FIELD(Datam, "datam"),
              PL_FIELD(Timestamp, "timestamp"))
};

}  // namespace pl::types
