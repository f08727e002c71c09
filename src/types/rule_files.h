#pragma once
// Elements of the engine's rule files: the User-Agent and URL allow/deny lists, the members of
// the IP groups, the human/machine verification rules and the choice of recorded rule-hit
// kinds. Keys are written in the order declared here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/record.h"

namespace pl::types {

// One element of ua_white.json / ua_black.json.
struct UARule {
    std::string Ua;
    double Open = 0;
    int64_t Time = 0;
    std::string Notes;
    int64_t Count = 0;
    std::string Index;  // 20 random characters
    PL_RECORD(UARule, PL_FIELD(Ua, "ua"), PL_FIELD(Open, "open"), PL_FIELD(Time, "time"), PL_FIELD(Notes, "notes"),
              PL_FIELD(Count, "count"), PL_FIELD(Index, "index"))
};

// One element of url_white.json / url_black.json.
struct URLRule {
    std::string Url;
    std::string Type;
    std::string Param;  // left out when empty
    double Open = 0;
    int64_t Time = 0;
    std::string Notes;
    int64_t Count = 0;
    std::string Index;
    PL_RECORD(URLRule, PL_FIELD(Url, "url"), PL_FIELD(Type, "type"), PL_FIELD_OMITEMPTY(Param, "param"),
              PL_FIELD(Open, "open"), PL_FIELD(Time, "time"), PL_FIELD(Notes, "notes"), PL_FIELD(Count, "count"),
              PL_FIELD(Index, "index"))
};

// One member of a group of ip_group.json (group name -> members in stored order).
struct Group {
    std::string Ip;  // an address, or a network with "/" and its prefix length
    bool Network = false;
    std::string Type;  // "v4" or "v6"
    int64_t Time = 0;
    PL_RECORD(Group, PL_FIELD(Ip, "ip"), PL_FIELD(Network, "Network"), PL_FIELD(Type, "type"), PL_FIELD(Time, "time"))
};

// One element of the verification rule list cc.json.
struct ManData {
    double Open = 0;
    int64_t Sort = 0;
    int64_t Timestamp = 0;
    std::string AuthType;
    std::optional<std::vector<Json>> Rules;  // null stays null
    std::string Ps;
    int64_t Count = 0;
    std::string RuleLog;
    std::string Key;  // 20 random characters identifying the rule
    PL_RECORD(ManData, PL_FIELD(Open, "open"), PL_FIELD(Sort, "sort"), PL_FIELD(Timestamp, "timestamp"),
              PL_FIELD(AuthType, "auth_type"), PL_FIELD(Rules, "rules"), PL_FIELD(Ps, "ps"), PL_FIELD(Count, "count"),
              PL_FIELD(RuleLog, "rule_log"), PL_FIELD(Key, "key"))
};

// rule_hit_list.json: which kinds of rule hits the engine records.
struct RuleHitType {
    bool IpWhite = false;
    bool IpBlack = false;
    bool UriWhite = false;
    bool UriBlack = false;
    bool UaWhite = false;
    bool UaBlack = false;
    bool Customize = false;
    bool CustomizeCc = false;
    bool Region = false;
    bool MaliciousIp = false;
    bool ManMachine = false;
    bool Replace = false;
    PL_RECORD(RuleHitType, PL_FIELD(IpWhite, "IP白名单"), PL_FIELD(IpBlack, "IP黑名单"), PL_FIELD(UriWhite, "URI白名单"),
              PL_FIELD(UriBlack, "URI黑名单"), PL_FIELD(UaWhite, "UA白名单"), PL_FIELD(UaBlack, "UA黑名单"),
              PL_FIELD(Customize, "自定义拦截"), PL_FIELD(CustomizeCc, "自定义CC防御"), PL_FIELD(Region, "地区限制"),
              PL_FIELD(MaliciousIp, "云端恶意IP库"), PL_FIELD(ManMachine, "人机验证"), PL_FIELD(Replace, "内容替换"))
};

}  // namespace pl::types
