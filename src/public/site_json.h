#pragma once
// The file-held site model: one JSON record per site under /www/palisor/vhost/site_json/<id>.json
// and the registry /www/palisor/nginx/conf.d/other/siteid.json of the site ids of this machine.
// The database-held model (types/site.h) has records of the same names; these are different.
//
// Lists never filled are written as null; readers take null and [] alike and accept keys in any
// order (the generic map writer leaves them sorted).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/record.h"
#include "types/check_dns.h"

namespace pl::pub {

// Site id of the site that answers every host name.
inline constexpr const char* kWildcardSiteId = "default_wildcard_domain_server";

struct SSLConfig {
    std::string SslCertificate;     // "/etc/nginx/cert/<id>/fullchain.pem"
    std::string SslCertificateKey;  // "/etc/nginx/cert/<id>/privkey.pem"
    std::vector<std::string> SslProtocols;  // one text, names joined by blanks
    std::vector<std::string> SslCiphers;    // one text
    std::string SslPreferServerCiphers;
    std::vector<std::string> SslSessionCache;
    std::string SslSessionTimeout;
    std::vector<std::string> AddHeader;
    std::vector<std::string> ErrorPage;
    PL_RECORD(SSLConfig, PL_FIELD(SslCertificate, "ssl_certificate"),
              PL_FIELD(SslCertificateKey, "ssl_certificate_key"), PL_FIELD_NULLEMPTY(SslProtocols, "ssl_protocols"),
              PL_FIELD_NULLEMPTY(SslCiphers, "ssl_ciphers"),
              PL_FIELD(SslPreferServerCiphers, "ssl_prefer_server_ciphers"),
              PL_FIELD_NULLEMPTY(SslSessionCache, "ssl_session_cache"),
              PL_FIELD(SslSessionTimeout, "ssl_session_timeout"), PL_FIELD_NULLEMPTY(AddHeader, "add_header"),
              PL_FIELD_NULLEMPTY(ErrorPage, "error_page"))
};

// One origin node.
struct UpstreamSingleInfo {
    std::string Server;       // scheme, host and port as entered
    std::string MaxFails;     // digits
    std::string FailTimeout;  // "600s"
    std::string Weight;       // digits
    int64_t Status = 0;       // 0 off, 1 on, 2 backup
    int64_t TodayAccessNum = 0;
    int64_t TodayErrorNum = 0;
    int64_t Qps = 0;
    int64_t ReturnSourceTime = 0;
    std::string Ps;
    int64_t AddTime = 0;
    std::string Id;  // 20 random characters
    PL_RECORD(UpstreamSingleInfo, PL_FIELD(Server, "server"), PL_FIELD(MaxFails, "max_fails"),
              PL_FIELD(FailTimeout, "fail_timeout"), PL_FIELD(Weight, "weight"), PL_FIELD(Status, "status"),
              PL_FIELD(TodayAccessNum, "today_access_num"), PL_FIELD(TodayErrorNum, "today_error_num"),
              PL_FIELD(Qps, "qps"), PL_FIELD(ReturnSourceTime, "return_source_time"), PL_FIELD(Ps, "ps"),
              PL_FIELD(AddTime, "add_time"), PL_FIELD(Id, "id"))
};

using types::CheckDns;
using types::ReturnDomainDns;

// The origin group, rendered as the upstream named after the site id.
struct UpstreamJson {
    std::string Name;
    std::string PollingAlgorithm;  // "round_robin", "sticky" or a balancing directive
    std::string Host;
    std::vector<std::string> Server;  // older plain address list; no longer written
    std::vector<UpstreamSingleInfo> ServerNew;
    int64_t EnableNote = 0;
    ::pl::pub::CheckDns CheckDns;
    PL_RECORD(UpstreamJson, PL_FIELD(Name, "name"), PL_FIELD(PollingAlgorithm, "polling_algorithm"),
              PL_FIELD(Host, "host"), PL_FIELD_NULLEMPTY(Server, "server"), PL_FIELD_NULLEMPTY(ServerNew, "server_new"),
              PL_FIELD(EnableNote, "enable_note"), PL_FIELD(CheckDns, "check_dns"))
};

struct GzipJson {
    std::vector<std::vector<std::string>> Gzip;  // ["on"], then one directive line per entry
    std::string Status;
    PL_RECORD(GzipJson, PL_FIELD_NULLEMPTY(Gzip, "gzip"), PL_FIELD(Status, "status"))
};

// The location blocks by match kind. One location is a JSON list of thirteen single-key objects
// in a fixed order (AddLocationJson); values stay generic (text, list of text or null).
struct LocationNew {
    std::vector<Json> Exact;     // "location ="
    std::vector<Json> Prefix;    // "location " (plain prefix)
    std::vector<Json> Prefer;    // "location ^~"
    std::vector<Json> RegexI;    // "location ~*"
    std::vector<Json> Regex;     // "location ~"
    std::vector<Json> Named;     // "location @"
    std::string Host;            // proxied Host header value
    PL_RECORD(LocationNew, PL_FIELD_OMITEMPTY(Exact, "location ="), PL_FIELD_OMITEMPTY(Prefix, "location "),
              PL_FIELD_OMITEMPTY(Prefer, "location ^~"), PL_FIELD_OMITEMPTY(RegexI, "location ~*"),
              PL_FIELD_OMITEMPTY(Regex, "location ~"), PL_FIELD_OMITEMPTY(Named, "location @"),
              PL_FIELD_OMITEMPTY(Host, "host"))
};

struct FormatLogJson {
    std::string Name;
    bool Status = false;
    std::vector<std::string> Format;
    PL_RECORD(FormatLogJson, PL_FIELD(Name, "name"), PL_FIELD(Status, "status"), PL_FIELD_NULLEMPTY(Format, "format"))
};

struct FormatLog {
    FormatLogJson AccessLog;
    FormatLogJson ErrorLog;
    PL_RECORD(FormatLog, PL_FIELD(AccessLog, "access_log"), PL_FIELD(ErrorLog, "error_log"))
};

struct Remote {
    std::vector<std::string> AccessLog;
    std::vector<std::string> ErrorLog;
    PL_RECORD(Remote, PL_FIELD_OMITEMPTY(AccessLog, "access_log"), PL_FIELD_OMITEMPTY(ErrorLog, "error_log"))
};

struct LogSetting {
    ::pl::pub::Remote Local;   // log paths as nginx sees them; rendered
    ::pl::pub::Remote Remote;  // kept for the front end
    std::string Mode;
    bool FormatMode = false;
    PL_RECORD(LogSetting, PL_FIELD(Local, "local"), PL_FIELD(Remote, "remote"), PL_FIELD(Mode, "mode"),
              PL_FIELD(FormatMode, "format_mode"))
};

struct LogG {
    FormatLog Format;
    ::pl::pub::LogSetting LogSetting;
    PL_RECORD(LogG, PL_FIELD(Format, "format"), PL_FIELD(LogSetting, "log_setting"))
};

struct ServerJson {
    std::vector<std::vector<std::string>> Listen;  // first text: "80" or "443 ssl http2"
    std::vector<std::map<std::string, std::string>> ListenTag;  // {host: port} per domain entry
    bool ListenIpv6 = false;
    std::vector<std::string> ServerName;
    std::vector<std::string> Index;
    std::string Root;
    std::vector<std::vector<std::string>> If;  // condition, then its directives
    SSLConfig Ssl;
    std::string UserInclude;
    UpstreamJson Upstream;
    GzipJson Gzip;
    LocationNew Location;
    LogG Log;
    std::string Other;
    PL_RECORD(ServerJson, PL_FIELD_NULLEMPTY(Listen, "listen"), PL_FIELD_NULLEMPTY(ListenTag, "listen_tag"),
              PL_FIELD(ListenIpv6, "listen_ipv6"), PL_FIELD_NULLEMPTY(ServerName, "server_name"),
              PL_FIELD_NULLEMPTY(Index, "index"), PL_FIELD(Root, "root"), PL_FIELD_NULLEMPTY(If, "if"),
              PL_FIELD(Ssl, "ssl"), PL_FIELD(UserInclude, "user_include"), PL_FIELD(Upstream, "upstream"),
              PL_FIELD(Gzip, "gzip"), PL_FIELD(Location, "location"), PL_FIELD(Log, "log"), PL_FIELD(Other, "other"))
};

struct ProxyInfo {
    std::string ProxyConnectTimeout;
    std::string ProxySendTimeout;
    std::string ProxyReadTimeout;
    PL_RECORD(ProxyInfo, PL_FIELD_OMITEMPTY(ProxyConnectTimeout, "proxy_connect_timeout"),
              PL_FIELD_OMITEMPTY(ProxySendTimeout, "proxy_send_timeout"),
              PL_FIELD_OMITEMPTY(ProxyReadTimeout, "proxy_read_timeout"))
};

struct Client {
    std::string MaxBodySize;
    std::string BodyBufferSize;
    PL_RECORD(Client, PL_FIELD(MaxBodySize, "max_body_size"), PL_FIELD(BodyBufferSize, "body_buffer_size"))
};

// The site record.
struct SiteJson {
    std::string DomainFirstName;
    std::string SiteName;
    std::string SiteId;
    ServerJson Server;
    bool IsSsl = false;
    bool IsCdn = false;
    std::string SourceProtocol;  // "http://" or "https://"
    int64_t AddTime = 0;
    bool ForceHttps = false;
    ProxyInfo ProxyTimeout;
    ::pl::pub::Client Client;
    PL_RECORD(SiteJson, PL_FIELD(DomainFirstName, "domain_first_name"), PL_FIELD(SiteName, "site_name"),
              PL_FIELD(SiteId, "site_id"), PL_FIELD(Server, "server"), PL_FIELD(IsSsl, "is_ssl"),
              PL_FIELD(IsCdn, "is_cdn"), PL_FIELD(SourceProtocol, "source_protocol"), PL_FIELD(AddTime, "add_time"),
              PL_FIELD(ForceHttps, "force_https"), PL_FIELD(ProxyTimeout, "proxy_timeout"),
              PL_FIELD(Client, "client"))
};

// Files of one site (host paths). The id must be a plain component (CheckSiteIdText).
std::string SiteJsonPath(const std::string& site_id);   // /www/palisor/vhost/site_json/<id>.json
std::string SiteVhostPath(const std::string& site_id);  // /www/palisor/nginx/conf.d/vhost/<id>.conf
std::string SiteUserPath(const std::string& site_id);   // /www/palisor/nginx/conf.d/user/<id>.conf
std::string SiteCertPath(const std::string& site_id);   // /www/palisor/nginx/conf.d/cert/<id> (no "/")
std::string SiteRootPath(const std::string& site_id);   // /www/palisor/wwwroot/<id>
// The ".bak" copy a backup makes of a file: /www/palisor/nginx/conf.d/backup/<base name>.bak.
std::string BackupCopyPath(const std::string& path);

// A site id that names files: one plain path component, else "参数错误".
Err CheckSiteIdText(const std::string& site_id);
// The same and registered in siteid.json, else "参数错误".
Err CheckRegisteredSite(const std::string& site_id);

// The record; an empty record with the error when it cannot be read or decoded ("Error decoding
// JSON:" on standard output for the latter).
Result<SiteJson> GetSiteJson(const std::string& site_id);
// Writes the record whole (compact, field order) under the file's lock.
Err WriteSiteJson(const SiteJson& site);
// The compact text of a record as it is stored.
Result<std::string> EncodeSiteJson(const SiteJson& site);

// The domain-and-port view: a list of {"domain", "port"}; null when the record cannot be read.
Json GetDomainInfo(const std::string& site_id);

// The "cc"."open" switch of the site's entry in the engine copy of site.json; false when none.
bool GetCcOpen(const std::string& site_id);

// The listen port of a listen entry: its first text cut at the first blank ("" for none).
std::string ListenPort(const std::vector<std::string>& entry);

// Lower-cased, then every "*." replaced by "__", "." by "_", the schemes removed, "：" and ":" by
// "_": the id of a site created from that domain entry.
std::string SiteIdFromDomain(const std::string& entry);

}  // namespace pl::pub
