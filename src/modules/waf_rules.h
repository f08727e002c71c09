#pragma once
// The handler type Wafrules under /api/wafrules/: the editor of the engine's protection
// settings (global config.json and per-site site.json, both copies), the spider IP pools, the
// regional restriction rules, URL rewrites, default recovery and the attack-simulation targets.
// Every change is one read-change-write under the file's lock, then the engine is told, the last
// good copies refreshed and an operation-log row written.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Wafrules {
    // Reads and the per-site run mode.
    core::ResponsePtr GetGlobalRules(core::Request& r);
    core::ResponsePtr GetRules(core::Request& r);
    core::ResponsePtr SetSiteRunMode(core::Request& r);
    // CC, smart CC, attack counts.
    core::ResponsePtr SetSmartCcRules(core::Request& r);
    core::ResponsePtr SetCcRules(core::Request& r);
    core::ResponsePtr SetRetryRules(core::Request& r);
    core::ResponsePtr ApplyAll(core::Request& r);
    // CDN, module modes, upload and scan.
    core::ResponsePtr SetCdnHeaders(core::Request& r);
    core::ResponsePtr SetCdnRules(core::Request& r);
    core::ResponsePtr SetModeRules(core::Request& r);
    core::ResponsePtr SetFileUploadRules(core::Request& r);
    core::ResponsePtr SetFileScanRules(core::Request& r);
    // HTTP methods, header lengths, spider pools.
    core::ResponsePtr GetHttpMethodTypeRules(core::Request& r);
    core::ResponsePtr SetHttpMethodTypeRules(core::Request& r);
    core::ResponsePtr GetHttpHeaderLenRules(core::Request& r);
    core::ResponsePtr AddHttpHeaderLenRules(core::Request& r);
    core::ResponsePtr ModifyHttpHeaderLenRules(core::Request& r);
    core::ResponsePtr DelHttpHeaderLenRules(core::Request& r);
    core::ResponsePtr GetSpiderRules(core::Request& r);
    core::ResponsePtr UpdateSpiderRules(core::Request& r);
    // Regional restrictions.
    core::ResponsePtr GetRegionalRestrictions(core::Request& r);
    core::ResponsePtr GetRegionalRestrictionsRules(core::Request& r);
    core::ResponsePtr AddRegionalRestrictionsRules(core::Request& r);
    core::ResponsePtr SetRegionalRestrictionsRules(core::Request& r);
    core::ResponsePtr DelRegionalRestrictionsRules(core::Request& r);
    core::ResponsePtr ResetRegionalCountryRules(core::Request& r);
    // Single sections and switches.
    core::ResponsePtr SetSingleUri(core::Request& r);
    core::ResponsePtr ApplyGlobalRulesToSite(core::Request& r);
    core::ResponsePtr SetIdcDeny(core::Request& r);
    core::ResponsePtr SetMaliciousIp(core::Request& r);
    core::ResponsePtr SetHvv(core::Request& r);
    // Defaults, rewrites, attack simulation.
    core::ResponsePtr RecoverDefaultConfig(core::Request& r);
    core::ResponsePtr SetRewriteUrl(core::Request& r);
    core::ResponsePtr DelRewriteUrl(core::Request& r);
    core::ResponsePtr SimulateAttack(core::Request& r);
    core::ResponsePtr SimulatedAttack(core::Request& r);
};

void RegisterWafrules();

}  // namespace pl::modules
