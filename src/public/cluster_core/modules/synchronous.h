#pragma once
// Node handler Synchronous: the rule and configuration files a master pushes, written into this
// node's engine directory with the node's own hit counters carried over, and the node's counters
// summed per rule for the master.
#include <string>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::cluster_core {

class ClusterLower;

// The sixteen members of the full push, in the order the master reads them.
struct SyncAllMember {
    const char* key;
    const char* file;  // under /www/palisor/nginx/conf.d/waf/
};
extern const SyncAllMember kSyncAllMembers[16];

// The receivers; each returns the failure text of its file.
namespace receivers {
// config.json: the pushed object with this node's own "database" and "route_token" kept.
Err GlobalRule(const std::string& text);
// A file written as pushed (site.json, customize.json, ip_group.json, ...).
Err AsPushed(const std::string& rel, const std::string& text, const std::string& fail_prefix);
// A list of objects whose "count" is the node's count of the entry with the same match member.
Err ListMerge(const std::string& rel, const std::string& text, const std::string& match,
              const std::string& fail_prefix);
// ip_black.json / ip_white.json (kind "black" or "white"): arrays [.., count at 5, .., index at 7].
Err IpList(const std::string& kind, const std::string& text);
}  // namespace receivers

struct Synchronous {
    core::ResponsePtr SyncAll(const Json& data);
    core::ResponsePtr SummaryHit(const Json& data);
    core::ResponsePtr SyncGlobalRule(const Json& data);
    core::ResponsePtr SyncSiteRule(const Json& data);
    core::ResponsePtr SyncCustomize(const Json& data);
    core::ResponsePtr SyncRecaptcha(const Json& data);
    core::ResponsePtr SyncLocation(const Json& data);
    core::ResponsePtr SyncIpGroup(const Json& data);
    core::ResponsePtr SyncMaliciousIp(const Json& data);
    core::ResponsePtr SyncIpBlack(const Json& data);
    core::ResponsePtr SyncIpWhite(const Json& data);
    core::ResponsePtr SyncURIBlack(const Json& data);
    core::ResponsePtr SyncURIWhite(const Json& data);
    core::ResponsePtr SyncUABlack(const Json& data);
    core::ResponsePtr SyncUAWhite(const Json& data);
    core::ResponsePtr SyncSpeed(const Json& data);
    core::ResponsePtr SyncReplacement(const Json& data);
};

// This node's rule-hit counters: the eleven members "recaptcha" ... "replacement".
Json SummaryHitResult();

void RegisterSynchronous(ClusterLower& agent);

}  // namespace pl::cluster_core
