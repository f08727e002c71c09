#pragma once
// nginx text of a file-held site: its upstream block followed by its server block, written to
// /www/palisor/nginx/conf.d/vhost/<id>.conf. Paths inside the text are those of the container.
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

struct SiteJson;
struct ProxyInfo;
struct Client;
struct SSLConfig;

// The upstream block of a record (pure).
std::string RenderSiteUpstream(const std::string& site_id, const SiteJson& site);
// The server block of a record (pure); cdn: the engine's "cdn" flag of the site.
std::string RenderSiteServer(const std::string& site_id, const SiteJson& site, bool cdn);

// The upstream block from the stored record ("读取配置文件失败11" or "Error:" on standard output).
Result<std::string> ParseUpstreamConf(const std::string& site_id);
// ParseUpstreamConf for a registered site, empty text for another; its failure gives empty text
// too (the test that follows rejects a proxy_pass without upstream). Only a registry that cannot
// be read or decoded is an error.
Result<std::string> AddNginxUpstreamConf(const std::string& site_id);
// Renders the server block from the stored record and writes the upstream text followed by it
// to the vhost file. An unreadable record leaves the file alone; the error says why.
Err AddNignxJsonToConf(const std::string& site_id, const std::string& upstream);
// Both steps: the site's whole text rendered from its record again.
Err RenderSiteConf(const std::string& site_id);

// Pieces of the server block (kind "https": the "$server_port" blocks, "apply_ssl": the
// "well-known" ones).
std::string ParseIfJson(std::string text, const std::vector<std::vector<std::string>>& entries,
                        const std::string& kind);
std::string ParseSSLJson(std::string text, bool on, const SSLConfig& ssl);
std::string ParseLocationJson(const std::string& host, std::string text, const Json& location,
                              const ProxyInfo& timeouts, const Client& client);

}  // namespace pl::pub
