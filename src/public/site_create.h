#pragma once
// Creation and deletion of file-held sites, the checks of domain and origin entries, the site
// registry siteid.json and the builders of a new record (origin nodes, locations).
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

struct SiteJson;
struct UpstreamJson;

// ---- the registry /www/palisor/nginx/conf.d/other/siteid.json (site id -> site id) ----

// Sets key -> value (a missing registry starts empty; one that cannot be decoded is an error).
Err WriteSiteID(const std::string& key, const std::string& value);
// Removes the key; an absent key or an unreadable registry prints "网站ID不存在" and succeeds.
Err DeleteSiteId(const std::string& site_id);

// ---- entry checks ----

// Result of CheckDomainIp. code: "" (every entry an IP address), "3" (a host name was entered;
// no failure), or the stop codes "2" (no valid host), "0" (bad port), "1" (a dotted quad that is
// no IP address). After a stop hosts and ports are empty and tags hold the earlier entries'.
struct DomainIpCheck {
    std::vector<std::string> hosts;  // distinct, "*." kept for wildcards
    std::vector<std::string> ports;  // distinct
    std::vector<std::map<std::string, std::string>> tags;  // {host: port} per entry
    std::string code;
    bool Failed() const { return !code.empty() && code != "3"; }
};
// Entries are lower-cased, trimmed and stripped of "https://" and "http://"; an entry without
// port gets "443" with ssl, else "80".
DomainIpCheck CheckDomainIp(const std::vector<std::string>& entries, bool ssl);

// Result of DomainIsAdd against the file-held sites (record and vhost present, names non-empty).
struct DomainUse {
    std::set<std::string> clashes;  // requested names some site already serves
    std::set<std::string> names;    // every requested name (no port)
    std::map<std::string, std::set<std::string>> ports;  // requested name -> its ports
    bool own = false;  // a current name of site_id is among the clashes
};
DomainUse DomainIsAdd(const std::vector<std::string>& entries, const std::string& default_port,
                      const std::string& site_id);

// Tests every requested host against every requested port (entries without port: default_port)
// for a host:port another file-held site already serves. Gives (the first clash "host:port",
// free).
std::pair<std::string, bool> CheckDomain(const std::vector<std::string>& entries, const std::string& default_port);

// ---- builders of a record ----

// Appends one node per server (lower-cased, fail_timeout + "s", a new id, added now) and sets
// name and polling_algorithm.
UpstreamJson AddUpstreamJson(const std::string& method, const std::vector<std::string>& servers,
                             const std::string& name, const std::string& max_fails, UpstreamJson upstream,
                             const std::string& fail_timeout, const std::string& weight, int64_t status,
                             const std::string& note);
// The node with that id takes the values as given; an upstream that still has only the older
// address list gets them as its one node instead (the older list is cleared).
UpstreamJson ModifyUpstreamJson(const std::string& node_id, const std::string& server, const std::string& max_fails,
                                const std::string& fail_timeout, int64_t status, UpstreamJson upstream,
                                const std::string& weight, const std::string& note);

// One location: thirteen single-key objects in their fixed order (empty lists become null).
struct LocationArgs {
    std::string match_priority, match_arguments, proxy_pass;
    std::vector<std::string> proxy_set_header, proxy_next_upstream;
    std::string proxy_cache, allow, deny;
    std::vector<std::string> try_files;
    std::string expires, access_log, error_log, ret;
};
Json AddLocationJson(const LocationArgs& args);

// What a new site starts with besides its id, names and origins.
struct NewSiteSettings {
    std::string site_name;
    std::string fullchain, privkey;
    bool cdn = false;
    std::string polling_algorithm;
    std::string host;                // proxied Host header value
    std::vector<std::string> ports;  // distinct listen ports of the domain entries
    std::vector<std::map<std::string, std::string>> listen_tags;
};
// The record of a new site with every default (pure; add_time now). With https the listen
// entries follow the TLS rule and the TLS part points at the site's own pair.
SiteJson NewSiteJson(const std::string& site_id, const std::vector<std::string>& server_names,
                     const std::vector<std::string>& origins, bool https, const NewSiteSettings& settings);
// Writes a new site's files: registry entry, document root, domains.json element, the pair (with
// https, after CheckSslInfo), an empty user include and the record. The first failure ends it;
// what was written stays (the caller undoes). At least one origin is needed.
Err AddSiteJson(const std::string& site_id, const std::vector<std::string>& server_names,
                const std::vector<std::string>& origins, bool https, const NewSiteSettings& settings);

// ---- creation and deletion ----

struct AddSiteRequest {
    std::vector<std::string> domains;  // "host" or "host:port"; the single "*" or "*.*": catch-all
    std::vector<std::string> origins;  // "http(s)://host[:port]"
    std::string site_name;
    bool https = false;
    std::string fullchain, privkey;
    bool cdn = false;
    std::string polling_algorithm;
    std::string host;  // "" or "$host": "$host_optimize"
};
// Checks the entries, writes the site, its engine settings entry and its nginx text, and has
// nginx test and reload it. A failure after the first write takes back exactly what this
// creation wrote (its own files and registry entries; the other sites' stay untouched).
Err AddSite(const AddSiteRequest& request);
// Removes the site's files and its registry and domains.json entries (after a failed creation).
void DelAddSiteInfo(const std::string& site_id);
// Removes a site: registry entry, files, domains.json element, its entry in both copies of
// site.json, its regional rules; then reloads nginx. The id need not be registered (leftover
// files of a half-removed site go too) but must be a plain name.
Err DeleteSite(const std::string& site_id);

// Removes the site's member from both copies of the per-site settings (site.json): a copy that
// is no JSON object is an error and stays as it is. Shared by both site models' deletions.
Err EraseSiteConfigEntry(const std::string& site_id);
// Removes a file or a folder with everything in it under the path's engine file lock; a missing
// path is no error.
Err RemovePath(const std::string& path);

}  // namespace pl::pub
