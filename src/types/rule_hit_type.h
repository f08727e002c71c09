/*
 * Holds one on/off switch per kind of rule hit and supplies the default set; PL_RECORD ties each
 * switch to its key in the file.
 */
#pragma once
// Which kinds of rule hits the engine records (its file rule/rule_hit_list.json).
#include "core/common/record_fields.h"

namespace pl::types {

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
    bool CloudMaliciousIp = false;
    bool Verification = false;
    bool Replacement = false;
    // The Chinese keys are the file's format: a member can be renamed together with its entry
    // here, but a changed key no longer matches existing files.
    PL_RECORD(RuleHitType, PL_FIELD(IpWhite, "IP白名单"), PL_FIELD(IpBlack, "IP黑名单"),
              PL_FIELD(UriWhite, "URI白名单"), PL_FIELD(UriBlack, "URI黑名单"), PL_FIELD(UaWhite, "UA白名单"),
              PL_FIELD(UaBlack, "UA黑名单"), PL_FIELD(Customize, "自定义拦截"),
              PL_FIELD(CustomizeCc, "自定义CC防御"), PL_FIELD(Region, "地区限制"),
              PL_FIELD(CloudMaliciousIp, "云端恶意IP库"), PL_FIELD(Verification, "人机验证"),
              PL_FIELD(Replacement, "内容替换"))
};

// The engine's default: every kind but verification and content replacement.
inline RuleHitType DefaultRuleHitType() {
    // All members start false, so Verification and Replacement stay off by not being assigned; a
    // kind added later is off too until listed here.
    RuleHitType t;
    t.IpWhite = t.IpBlack = t.UriWhite = t.UriBlack = t.UaWhite = t.UaBlack = true;
    t.Customize = t.CustomizeCc = t.Region = t.CloudMaliciousIp = true;
    return t;
}

}  // namespace pl::types
