#pragma once
// Views of the file-held sites: the site list of this machine (one row per registered site,
// newest first) and the settings view of one site, with the engine's per-site settings and the
// regional rules that apply.
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/record.h"
#include "public/site_json.h"
#include "public/site_ssl.h"

namespace pl::pub {

struct SmartCcState {
    bool Open = false;
    bool Status = false;  // the switch could be read
    PL_RECORD(SmartCcState, PL_FIELD(Open, "open"), PL_FIELD(Status, "status"))
};

struct Overseas {
    bool Status = false;
    std::string RegionId;
    PL_RECORD(Overseas, PL_FIELD(Status, "status"), PL_FIELD(RegionId, "region_id"))
};

// One list row or the settings view of a site (each fills its own fields; the others stay zero).
struct SiteInfoJson {
    std::string SiteId;
    std::string SiteName;
    std::string SslNotAfter = kZeroSslTime;
    int64_t DomainNum = 0;
    int64_t AccessNum = 0;
    int64_t InterceptionNum = 0;
    int64_t RealTimeSend = 0;
    int64_t RealTimeRecv = 0;
    int64_t RunMode = 0;
    bool IsIpv6 = false;
    bool IsHttps = false;
    std::vector<std::string> Domain;
    Json DomainPorts;  // list of {domain, port}
    std::vector<std::string> IpList;
    bool Cdn = false;
    std::string PollingAlgorithm;
    bool Cc = false;
    Json RegionalRestrictions;  // list of rule objects
    int64_t RegionalRestrictionsNum = 0;
    std::vector<int64_t> Ports;
    std::string DomainKey;
    int64_t AddTime = 0;
    std::string Host;
    SmartCcState SmartCc;
    bool ForceHttps = false;
    Json WafInfo;
    std::string UserNginxConfig;
    ::pl::pub::SslInfo SslInfo;
    UpstreamJson Upstream;
    ProxyInfo ProxyTimeout;
    ::pl::pub::Client Client;
    ::pl::pub::Overseas Overseas;
    PL_RECORD(SiteInfoJson, PL_FIELD(SiteId, "site_id"), PL_FIELD(SiteName, "site_name"),
              PL_FIELD(SslNotAfter, "ssl_not_after"), PL_FIELD(DomainNum, "domain_num"),
              PL_FIELD(AccessNum, "access_num"), PL_FIELD(InterceptionNum, "interception_num"),
              PL_FIELD(RealTimeSend, "real_time_send"), PL_FIELD(RealTimeRecv, "real_time_recv"),
              PL_FIELD(RunMode, "run_mode"), PL_FIELD(IsIpv6, "is_ipv6"), PL_FIELD(IsHttps, "is_https"),
              PL_FIELD_NULLEMPTY(Domain, "domain"), PL_FIELD(DomainPorts, "domain_ports"),
              PL_FIELD_NULLEMPTY(IpList, "ip_list"), PL_FIELD(Cdn, "cdn"),
              PL_FIELD(PollingAlgorithm, "polling_algorithm"), PL_FIELD(Cc, "cc"),
              PL_FIELD(RegionalRestrictions, "regional_restrictions"),
              PL_FIELD(RegionalRestrictionsNum, "regional_restrictions_num"), PL_FIELD_NULLEMPTY(Ports, "ports"),
              PL_FIELD(DomainKey, "domain_key"), PL_FIELD(AddTime, "add_time"), PL_FIELD(Host, "host"),
              PL_FIELD(SmartCc, "smart_cc"), PL_FIELD(ForceHttps, "force_https"), PL_FIELD(WafInfo, "waf_info"),
              PL_FIELD(UserNginxConfig, "user_nginx_config"), PL_FIELD(SslInfo, "ssl_info"),
              PL_FIELD(Upstream, "upstream"), PL_FIELD(ProxyTimeout, "proxy_timeout"), PL_FIELD(Client, "client"),
              PL_FIELD(Overseas, "overseas"))
};

// How many list rows are built at once.
inline constexpr int kSiteListTasks = 16;

// Every registered site's row whose name contains the search text (byte-wise), newest first.
// The engine's settings, the regional rules and the origin watch rows are read once per list.
std::vector<SiteInfoJson> GetSitesInfo(const std::string& search);
// One row; "网站被过滤" when a non-empty search text is not part of the site name.
Result<SiteInfoJson> GetSingleSiteInfo(const std::string& site_id, const std::string& search);
// The settings view of one site.
Result<SiteInfoJson> GetSingleSiteSetting(const std::string& site_id);

// The regional rules that apply to the site: province rules, then city rules, whose "site" names
// it or "allsite".
Json GetSpecifySiteRegionRules(const std::string& site_id);

}  // namespace pl::pub
