#pragma once
// Records of the protection editors: the per-site exclusive verification rules, the listing
// view of a verification rule, the typed view of a regional rule, the marker of a site's own
// overseas rule and the attack-simulation targets. Keys are written in the order declared here.
#include <cstdint>
#include <string>

#include "core/common/record.h"

namespace pl::types {

// One exclusive rule of ./tmp/excl_show.json (and a value of ./tmp/exclusive.json).
struct Exclusive {
    std::string SiteName;
    std::string RuleName;  // "huadong", "js" or "renji"
    double Count = 0;
    int64_t Timestamp = 0;
    double Status = 0;  // 1 on, 0 off
    std::string Ps;
    double SiteId = 0;
    PL_RECORD(Exclusive, PL_FIELD(SiteName, "site_name"), PL_FIELD(RuleName, "rule_name"), PL_FIELD(Count, "count"),
              PL_FIELD(Timestamp, "timestamp"), PL_FIELD(Status, "status"), PL_FIELD(Ps, "ps"),
              PL_FIELD(SiteId, "site_id"))
};

// A verification rule of cc.json as the listing reads it (ManData with "open" an integer and
// "rules" any value).
struct RecaptchaRuleItem {
    int64_t Open = 0;
    int64_t Sort = 0;
    int64_t Timestamp = 0;
    std::string AuthType;
    Json Rules;
    std::string Ps;
    int64_t Count = 0;
    std::string RuleLog;
    std::string Key;
    PL_RECORD(RecaptchaRuleItem, PL_FIELD(Open, "open"), PL_FIELD(Sort, "sort"), PL_FIELD(Timestamp, "timestamp"),
              PL_FIELD(AuthType, "auth_type"), PL_FIELD(Rules, "rules"), PL_FIELD(Ps, "ps"), PL_FIELD(Count, "count"),
              PL_FIELD(RuleLog, "rule_log"), PL_FIELD(Key, "key"))
};

// A regional rule as listed, to join the cluster's summed hit counts.
struct RegionRuleItem {
    int64_t Count = 0;
    Json Region;
    std::string RegionId;
    Json Site;
    bool Status = false;
    int64_t Time = 0;
    std::string Types;
    std::string Uri;
    PL_RECORD(RegionRuleItem, PL_FIELD(Count, "count"), PL_FIELD(Region, "region"), PL_FIELD(RegionId, "region_id"),
              PL_FIELD(Site, "site"), PL_FIELD(Status, "status"), PL_FIELD(Time, "time"), PL_FIELD(Types, "types"),
              PL_FIELD(Uri, "uri"))
};

// A row of pl_region_free: the site's own overseas rule was made through the site list.
struct RegionFree {
    std::string SiteId;
    std::string Label;  // "overseas"
    int64_t CreateTime = 0;
    PL_RECORD(RegionFree, PL_FIELD(SiteId, "site_id"), PL_FIELD(Label, "label"), PL_FIELD(CreateTime, "create_time"))
};

// A test address of a site and the site's run mode.
struct SimulateAttack {
    std::string SiteId;
    std::string Url;
    int64_t Mode = 0;
    PL_RECORD(SimulateAttack, PL_FIELD(SiteId, "site_id"), PL_FIELD(Url, "url"), PL_FIELD(Mode, "mode"))
};

}  // namespace pl::types
