#pragma once
// The per-site cache acceleration entries (speed_show.json, and speed.json built from them) and
// content replacement entries (replacement.json). Keys are written in the order declared here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/record.h"

namespace pl::types {

// One cache or no-cache rule of a site.
struct SpeedRule {
    std::string Obj;    // what the rule looks at: uri, args, cookie, ipv4, method, host, ext, type
    std::string Type;   // match, prefix, suffix, keyword, =
    std::string Value;
    std::string Key;    // 20 random characters
    int64_t Timestamp = 0;
    PL_RECORD(SpeedRule, PL_FIELD(Obj, "obj"), PL_FIELD(Type, "type"), PL_FIELD(Value, "value"), PL_FIELD(Key, "key"),
              PL_FIELD(Timestamp, "timestamp"))
};

// One site of speed_show.json. A rule list emptied by a deletion is stored as null.
struct Speed {
    std::string SiteName;
    std::string SiteId;
    bool Open = false;
    bool EmptyCookie = false;
    int64_t Expire = 0;      // seconds
    int64_t SingleSize = 0;  // MB
    std::optional<std::vector<SpeedRule>> Force;  // cached
    std::optional<std::vector<SpeedRule>> White;  // never cached
    int64_t Timestamp = 0;
    PL_RECORD(Speed, PL_FIELD(SiteName, "site_name"), PL_FIELD(SiteId, "site_id"), PL_FIELD(Open, "open"),
              PL_FIELD(EmptyCookie, "empty_cookie"), PL_FIELD(Expire, "expire"), PL_FIELD(SingleSize, "size"),
              PL_FIELD(Force, "force"), PL_FIELD(White, "white"), PL_FIELD(Timestamp, "timestamp"))
};

// One content replacement rule.
struct ReplaceRule {
    std::string MatchType;   // site_rules or uri_rules
    std::string MatchValue;  // what a uri_rules rule is bound to
    std::string Keyward;     // the text to find
    std::string ReValue;     // its replacement
    std::string Key;         // 20 random characters
    int64_t Timestamp = 0;
    PL_RECORD(ReplaceRule, PL_FIELD(MatchType, "match_type"), PL_FIELD(MatchValue, "match_value"),
              PL_FIELD(Keyward, "keyward"), PL_FIELD(ReValue, "re_value"), PL_FIELD(Key, "key"),
              PL_FIELD(Timestamp, "timestamp"))
};

// One site of replacement.json (keyed by the site id).
struct Replace {
    std::string SiteName;
    std::string SiteId;
    bool Open = false;
    std::map<std::string, std::vector<ReplaceRule>> Rules;  // group name -> rules in added order
    PL_RECORD(Replace, PL_FIELD(SiteName, "site_name"), PL_FIELD(SiteId, "site_id"), PL_FIELD(Open, "open"),
              PL_FIELD(Rules, "rules"))
};

}  // namespace pl::types
