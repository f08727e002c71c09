#pragma once
// The database-held site: one record per protected site, stored as one site_info row whose
// server column holds ServerJson as JSON text, plus its site_check rows (one per host and port)
// used for clash checks. The same record is what the site routes take, what the renderer turns
// into nginx text and what the node queue ships.
//
// Lists marked null-when-empty are written as null when empty, as the stored form has them;
// readers accept null and [] alike.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/record.h"
#include "types/check_dns.h"

namespace pl::types {

// RFC 3339 text of the zero time: a certificate fact that was never set.
inline constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";
// Site id of the catch-all site ("*").
inline constexpr const char* kWildcardSiteId = "default_wildcard_domain_server";

struct SiteSsl {
    int64_t IsSsl = 0;
    std::string FullChain;
    std::string PrivateKey;
    std::string SSLCertificate;     // path as nginx sees it
    std::string SSLCertificateKey;  // path as nginx sees it
    std::vector<std::string> SSLProtocols;
    std::vector<std::string> SSLCiphers;
    std::string SSLPreferServerCiphers;
    std::vector<std::string> SSLSessionCache;
    std::string SSLSessionTimeout;
    std::vector<std::string> AddHeader;  // name, then value
    std::vector<std::string> ErrorPage;  // code, then target
    int64_t ForceHttps = 0;
    // Certificate facts kept by the certificate code.
    std::string NotAfter = kZeroTimeText;
    std::string Brand;
    std::vector<std::string> Domains;
    std::string SslName;  // folder in the certificate store
    std::string SslType;
    std::string ApplyType;
    PL_RECORD(SiteSsl, PL_FIELD(IsSsl, "is_ssl"), PL_FIELD(FullChain, "full_chain"),
              PL_FIELD(PrivateKey, "private_key"), PL_FIELD(SSLCertificate, "ssl_certificate"),
              PL_FIELD(SSLCertificateKey, "ssl_certificate_key"), PL_FIELD_NULLEMPTY(SSLProtocols, "ssl_protocols"),
              PL_FIELD_NULLEMPTY(SSLCiphers, "ssl_ciphers"),
              PL_FIELD(SSLPreferServerCiphers, "ssl_prefer_server_ciphers"),
              PL_FIELD_NULLEMPTY(SSLSessionCache, "ssl_session_cache"),
              PL_FIELD(SSLSessionTimeout, "ssl_session_timeout"), PL_FIELD_NULLEMPTY(AddHeader, "add_header"),
              PL_FIELD_NULLEMPTY(ErrorPage, "error_page"), PL_FIELD(ForceHttps, "force_https"),
              PL_FIELD(NotAfter, "not_after"), PL_FIELD(Brand, "brand"), PL_FIELD_NULLEMPTY(Domains, "Domains"),
              PL_FIELD(SslName, "ssl_name"), PL_FIELD(SslType, "ssl_type"), PL_FIELD(ApplyType, "apply_type"))
};

// One origin server.
struct SiteUpstream {
    std::string Address;  // host or IP, optionally ":port"
    std::string MaxFails;
    std::string FailTimeout;
    std::string Weight;
    std::string Status;  // "1" on, "0" off, "2" backup
    std::string Ps;
    int64_t AddTime = 0;
    std::string Id;
    PL_RECORD(SiteUpstream, PL_FIELD(Address, "address"), PL_FIELD(MaxFails, "max_fails"),
              PL_FIELD(FailTimeout, "fail_timeout"), PL_FIELD(Weight, "weight"), PL_FIELD(Status, "status"),
              PL_FIELD(Ps, "ps"), PL_FIELD(AddTime, "add_time"), PL_FIELD(Id, "id"))
};

struct UpstreamJson {
    std::string Name;              // the nginx upstream name: the site id
    std::string PollingAlgorithm;  // "round_robin", "sticky" or a balancing directive ("ip_hash")
    std::string Host;              // value of the proxied Host header
    std::vector<SiteUpstream> Server;
    int64_t EnableNote = 0;       // origin servers that are on
    std::string SourceProtocol;   // "http" or "https" towards the origins
    ::pl::types::CheckDns CheckDns;
    PL_RECORD(UpstreamJson, PL_FIELD(Name, "name"), PL_FIELD(PollingAlgorithm, "polling_algorithm"),
              PL_FIELD(Host, "host"), PL_FIELD_NULLEMPTY(Server, "server"), PL_FIELD(EnableNote, "enable_note"),
              PL_FIELD(SourceProtocol, "source_protocol"), PL_FIELD(CheckDns, "check_dns"))
};

struct If {
    std::string Name;
    std::string Match;
    std::string Value;
    std::string Return;
    PL_RECORD(If, PL_FIELD(Name, "name"), PL_FIELD(Match, "match"), PL_FIELD(Value, "value"),
              PL_FIELD(Return, "return"))
};

struct IfConfig {
    ::pl::types::If Uri;
    PL_RECORD(IfConfig, PL_FIELD(Uri, "uri"))
};

struct GzipJson {
    bool Status = false;
    std::string GzipMinLength;
    std::vector<std::string> GzipBuffers;
    std::string GzipHttpVersion;
    std::string GzipCompLevel;
    std::vector<std::string> GzipTypes;
    bool GzipVary = false;
    std::vector<std::string> GzipProxied;
    std::vector<std::string> GzipDisable;
    PL_RECORD(GzipJson, PL_FIELD(Status, "status"), PL_FIELD(GzipMinLength, "gzip_min_length"),
              PL_FIELD_NULLEMPTY(GzipBuffers, "gzip_buffers"), PL_FIELD(GzipHttpVersion, "gzip_http_version"),
              PL_FIELD(GzipCompLevel, "gzip_comp_level"), PL_FIELD_NULLEMPTY(GzipTypes, "gzip_types"),
              PL_FIELD(GzipVary, "gzip_vary"), PL_FIELD_NULLEMPTY(GzipProxied, "gzip_proxied"),
              PL_FIELD_NULLEMPTY(GzipDisable, "gzip_disable"))
};

// One nginx location; every member is left out of the JSON when empty.
struct LocationJson {
    std::string MatchPriority;   // "", "=", "~", "~*", "^~" or "@"
    std::string MatchArguments;  // path, expression or name
    std::string ProxyPass;       // upstream name without scheme
    std::vector<std::string> ProxySetHeader;
    std::vector<std::string> ProxyNextUpstream;
    std::string ProxyCache;
    std::string Allow;
    std::string Deny;
    std::vector<std::string> TryFiles;
    std::string Expires;
    std::string AccessLog;
    std::string ErrorLog;
    std::string Return;
    PL_RECORD(LocationJson, PL_FIELD_OMITEMPTY(MatchPriority, "match_priority"),
              PL_FIELD_OMITEMPTY(MatchArguments, "match_arguments"), PL_FIELD_OMITEMPTY(ProxyPass, "proxy_pass"),
              PL_FIELD_OMITEMPTY(ProxySetHeader, "proxy_set_header"),
              PL_FIELD_OMITEMPTY(ProxyNextUpstream, "proxy_next_upstream"),
              PL_FIELD_OMITEMPTY(ProxyCache, "proxy_cache"), PL_FIELD_OMITEMPTY(Allow, "allow"),
              PL_FIELD_OMITEMPTY(Deny, "deny"), PL_FIELD_OMITEMPTY(TryFiles, "try_files"),
              PL_FIELD_OMITEMPTY(Expires, "expires"), PL_FIELD_OMITEMPTY(AccessLog, "access_log"),
              PL_FIELD_OMITEMPTY(ErrorLog, "error_log"), PL_FIELD_OMITEMPTY(Return, "return"))
};

// Location blocks by the list they sit in; the list decides only where the renderer prints them.
struct LocationList {
    std::vector<LocationJson> LocationEqual;
    std::vector<LocationJson> LocationNot;
    std::vector<LocationJson> LocationTilde;
    std::vector<LocationJson> LocationStar;
    std::vector<LocationJson> LocationRegex;
    std::vector<LocationJson> LocationAt;
    PL_RECORD(LocationList, PL_FIELD_OMITEMPTY(LocationEqual, "location ="),
              PL_FIELD_OMITEMPTY(LocationNot, "location "), PL_FIELD_OMITEMPTY(LocationTilde, "location ^~"),
              PL_FIELD_OMITEMPTY(LocationStar, "location ~*"), PL_FIELD_OMITEMPTY(LocationRegex, "location ~"),
              PL_FIELD_OMITEMPTY(LocationAt, "location @"))
};

struct Remote {
    std::vector<std::string> AccessLog;
    std::vector<std::string> ErrorLog;
    PL_RECORD(Remote, PL_FIELD_OMITEMPTY(AccessLog, "access_log"), PL_FIELD_OMITEMPTY(ErrorLog, "error_log"))
};

struct LogSetting {
    Remote Local;
    std::string Mode;
    PL_RECORD(LogSetting, PL_FIELD(Local, "local"), PL_FIELD(Mode, "mode"))
};

struct LogInfo {
    ::pl::types::LogSetting LogSetting;
    PL_RECORD(LogInfo, PL_FIELD(LogSetting, "log_setting"))
};

// nginx time values such as "60s".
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

struct Overseas {
    bool Status = false;
    std::string RegionId;
    PL_RECORD(Overseas, PL_FIELD(Status, "status"), PL_FIELD(RegionId, "region_id"))
};

// The nginx part of a site (site_info.server).
struct ServerJson {
    std::vector<std::string> ListenPort;     // plain HTTP ports
    std::vector<std::string> ListenSslPort;  // HTTPS ports
    std::vector<std::string> ListenTag;      // kept as received
    int64_t ListenIpv6 = 0;
    std::vector<std::string> ServerName;
    std::vector<std::string> Index;
    std::string Root;
    ::pl::types::IfConfig If;  // stored only
    SiteSsl Ssl;
    std::string UserInclude;      // kept in the record only
    std::string UserIncludeText;  // the administrator's own nginx text, the user include file
    UpstreamJson Upstream;
    GzipJson Gzip;
    LocationList Location;
    LogInfo Log;
    ::pl::types::ProxyInfo ProxyInfo;
    ::pl::types::Client Client;
    PL_RECORD(ServerJson, PL_FIELD_NULLEMPTY(ListenPort, "listen_port"),
              PL_FIELD_NULLEMPTY(ListenSslPort, "listen_ssl_port"), PL_FIELD_NULLEMPTY(ListenTag, "listen_tag"),
              PL_FIELD(ListenIpv6, "listen_ipv6"), PL_FIELD_NULLEMPTY(ServerName, "server_name"),
              PL_FIELD_NULLEMPTY(Index, "index"), PL_FIELD(Root, "root"), PL_FIELD(If, "if"), PL_FIELD(Ssl, "ssl"),
              PL_FIELD(UserInclude, "user_include"), PL_FIELD(UserIncludeText, "user_include_text"),
              PL_FIELD(Upstream, "upstream"), PL_FIELD(Gzip, "gzip"), PL_FIELD(Location, "location_list"),
              PL_FIELD(Log, "log"), PL_FIELD(ProxyInfo, "proxy_info"), PL_FIELD(Client, "client"))
};

// The whole site. types, domain_list, waf_info, regional_restrictions and overseas travel in
// requests and list replies only; they are never stored.
struct SiteJson {
    std::string Types;
    std::vector<std::string> DomainList;
    std::string SiteName;
    std::string SiteID;
    ServerJson Server;
    int64_t IsCDN = 0;
    int64_t CreateTime = 0;
    int64_t UpdateTime = 0;
    int64_t LoadGroupId = 0;
    int64_t Status = 0;  // 1 running, 0 paused
    Json WafInfo;
    Json RegionalRestrictions;
    ::pl::types::Overseas Overseas;
    PL_RECORD(SiteJson, PL_FIELD(Types, "types"), PL_FIELD_NULLEMPTY(DomainList, "domain_list"),
              PL_FIELD(SiteName, "site_name"), PL_FIELD(SiteID, "site_id"), PL_FIELD(Server, "server"),
              PL_FIELD(IsCDN, "is_cdn"), PL_FIELD(CreateTime, "create_time"), PL_FIELD(UpdateTime, "update_time"),
              PL_FIELD(LoadGroupId, "load_group_id"), PL_FIELD(Status, "status"), PL_FIELD(WafInfo, "waf_info"),
              PL_FIELD(RegionalRestrictions, "regional_restrictions"), PL_FIELD(Overseas, "overseas"))
};

// One site_info row as written (its keys are the column names).
struct EntrySiteJson {
    std::string SiteName;
    std::string SiteID;
    std::string Server;  // ServerJson as JSON text
    int64_t IsCDN = 0;
    int64_t CreateTime = 0;
    int64_t LoadGroupId = 0;
    int64_t Status = 0;
    int64_t UpdateTime = 0;
    PL_RECORD(EntrySiteJson, PL_FIELD(SiteName, "site_name"), PL_FIELD(SiteID, "site_id"), PL_FIELD(Server, "server"),
              PL_FIELD(IsCDN, "is_cdn"), PL_FIELD(CreateTime, "create_time"), PL_FIELD(LoadGroupId, "load_group_id"),
              PL_FIELD(Status, "status"), PL_FIELD(UpdateTime, "update_time"))
};

// One site_check row: a host name of a site on one of its ports.
struct EntrySiteCheck {
    std::string SiteId;
    std::string DomainString;
    std::string Port;
    int64_t CreateTime = 0;
    PL_RECORD(EntrySiteCheck, PL_FIELD(SiteId, "site_id"), PL_FIELD(DomainString, "domain_string"),
              PL_FIELD(Port, "port"), PL_FIELD(CreateTime, "create_time"))
};

}  // namespace pl::types
