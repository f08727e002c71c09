/*
 * Holds two plain row types that carry values only, each pairing its members with snake_case keys
 * through PL_RECORD and sharing no base or state.
 */
#pragma once
// Rows of the intercept-log and block-log CSV exports.
#include <cstdint>
#include <string>

#include "core/common/record_fields.h"

namespace pl::types {

// An intercept row.
struct ExportData1 {
    // The numbers start at 0 and the strings start empty, so a partly filled row never holds
    // indeterminate values.
    int64_t Time = 0;
    int64_t Action = 0;
    std::string ServerName;
    std::string Uri;
    std::string Ip;
    std::string IpCountry;
    std::string RiskType;
    PL_RECORD(ExportData1, PL_FIELD(Time, "time"), PL_FIELD(Action, "action"), PL_FIELD(ServerName, "server_name"),
              PL_FIELD(Uri, "uri"), PL_FIELD(Ip, "ip"), PL_FIELD(IpCountry, "ip_country"),
              PL_FIELD(RiskType, "risk_type"))
};

// A block row.
struct ExportData2 {
    int64_t Time = 0;
    int64_t BlockStatus = 0;
    int64_t BlockingTime = 0;
    // Address and country come before site and URI here, the reverse of ExportData1, so code that
    // goes by position cannot serve both rows.
    std::string Ip;
    std::string IpCountry;
    std::string ServerName;
    std::string Uri;
    std::string RiskType;
    // Keys are spelled out by hand, so a new member needs its own entry here to be paired with
    // one.
    PL_RECORD(ExportData2, PL_FIELD(Time, "time"), PL_FIELD(BlockStatus, "block_status"),
              PL_FIELD(BlockingTime, "blocking_time"), PL_FIELD(Ip, "ip"), PL_FIELD(IpCountry, "ip_country"),
              PL_FIELD(ServerName, "server_name"), PL_FIELD(Uri, "uri"), PL_FIELD(RiskType, "risk_type"))
};

}  // namespace pl::types
