#pragma once
// Edits of a file-held site. Each one locks the site's files, backs up what it touches (".bak"
// copies in /www/palisor/nginx/conf.d/backup/), changes the record, renders the site's nginx text
// again and has nginx test and reload it; a refused text is taken back at once, so one bad edit
// never breaks the reloads of every later one. nginx's report is the error text.
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "public/site_json.h"

namespace pl::pub {

// ---- user include, logs, run mode ----

// Replaces the site's free nginx text (/www/palisor/nginx/conf.d/user/<id>.conf).
Err ModifyUserConfigInfo(const std::string& site_id, const std::string& text);
std::string GetUserConfigInfo(const std::string& site_id);
// The last 1000 lines of the access log, or of the error log for kind "error".
std::string GetSiteLogInfo(const std::string& site_id, const std::string& kind);
// Empties the log in place (nginx keeps writing to the same file).
std::pair<bool, Err> ClearSiteLog(const std::string& site_id, const std::string& kind);
// The site's run mode: GetRunMode of public/waf_config.h.

// ---- domains ----

Err AddDomain(const std::vector<std::string>& entries, const std::string& site_id);
Err DelDomain(const std::vector<std::string>& entries, const std::string& site_id);

// ---- origin servers ----

// The record with every plain and named location's proxy_pass set to target.
SiteJson SetLocationProxyPass(const std::string& target, SiteJson site);
// The origin view: nodes (an older address list shows as one node with a new id), the counted
// enabled nodes, and the proxied Host header value.
Result<UpstreamJson> GetReturnSourceInfo(const std::string& site_id);
struct OriginNode {
    std::string address, max_fails, fail_timeout, weight, note;
    int64_t status = 1;
};
// The flag tells the caller that RestoreSite may put the record back.
std::pair<bool, Err> AddReturnSourceIp(const std::string& site_id, const std::string& method, const OriginNode& node,
                                       const std::string& host);
Err ModifyReturnSourceIp(const std::string& site_id, const std::string& node_id, const OriginNode& node,
                         int64_t old_status);
Err DelReturnSourceIp(const std::string& site_id, const std::string& node_id);
std::pair<bool, Err> SetReturnSource(const std::string& site_id, const std::string& method, const std::string& host);

// ---- record edits ----

struct SiteEdit {
    std::vector<std::string> names;    // host names
    std::vector<std::string> origins;  // the older origin list
    bool tls = false;
    std::string site_name, fullchain, privkey;
    bool cdn = false;
    std::string polling_algorithm;
    std::string cert_host;  // folder in the certificate store for the pair
};
// The flag: the failure came after the record was written (RestoreSite can put it back).
std::pair<bool, Err> ModifySiteJson(const std::string& site_id, const SiteEdit& edit);
Err ModifySiteName(const std::string& site_id, const std::string& name);
// The site's "cdn" flag in both copies of site.json (an entry missing in a copy is left alone).
Err SetCdn(const std::string& site_id, bool cdn);
// Puts the record back from its ".bak" copy, renders and reloads ("站点恢复失败" without one).
Err RestoreSite(const std::string& site_id);
// Turns the redirect of plain HTTP to HTTPS on or off.
Err SetForceHttps(const std::string& site_id, bool on);

}  // namespace pl::pub
