#pragma once
// The handler type Nginx under /api/nginx/: the file-held sites (create, edit, list, delete, live
// figures, settings), their certificates and TLS settings, domains, origins, proxy and user
// settings, the add-site dialog's checks, the site logs and archives, and TCP/UDP forwarding.
#include <chrono>

#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Nginx {
    // sites
    core::ResponsePtr CreateSite(core::Request& r);
    core::ResponsePtr ModifySite(core::Request& r);
    core::ResponsePtr DeleteSite(core::Request& r);
    core::ResponsePtr ModifySiteInfo(core::Request& r);
    core::ResponsePtr GetSites(core::Request& r);
    core::ResponsePtr DeleteAllSite(core::Request& r);
    core::ResponsePtr GetAllSsl(core::Request& r);
    core::ResponsePtr GetAllDomain(core::Request& r);
    core::ResponsePtr GetRealTimeData(core::Request& r);
    core::ResponsePtr GetSiteSetting(core::Request& r);
    core::ResponsePtr GetReplaceOpen(core::Request& r);
    // certificates and TLS
    core::ResponsePtr DeployCert(core::Request& r);
    core::ResponsePtr DeleteSsl(core::Request& r);
    core::ResponsePtr InstallCert(core::Request& r);
    core::ResponsePtr RemoveSiteSsl(core::Request& r);
    core::ResponsePtr DownloadSsl(core::Request& r);
    core::ResponsePtr SetForceHttps(core::Request& r);
    core::ResponsePtr GetSslInfo(core::Request& r);
    core::ResponsePtr GetSslProtocolsAndCiphers(core::Request& r);
    core::ResponsePtr SetSslProtocolsOrCiphers(core::Request& r);
    // domains, origins, proxy and user settings
    core::ResponsePtr ModifyProxyinfo(core::Request& r);
    core::ResponsePtr UserConfig(core::Request& r);
    core::ResponsePtr GetUserConfig(core::Request& r);
    core::ResponsePtr ReturnSource(core::Request& r);
    core::ResponsePtr AddDomain(core::Request& r);
    core::ResponsePtr DelDomain(core::Request& r);
    core::ResponsePtr GetDomain(core::Request& r);
    core::ResponsePtr ModifyResolver(core::Request& r);
    core::ResponsePtr GetReturnSource(core::Request& r);
    core::ResponsePtr AddReturnSourceIp(core::Request& r);
    core::ResponsePtr ModifyReturnSourceIp(core::Request& r);
    core::ResponsePtr DelReturnSourceIp(core::Request& r);
    core::ResponsePtr SetListenIpvSixBySite(core::Request& r);
    // the add-site dialog
    core::ResponsePtr GetAddDomainInfo(core::Request& r);
    core::ResponsePtr GetDomainResponseStatus(core::Request& r);
    // TCP/UDP forwarding
    core::ResponsePtr AddTcpLoadBalance(core::Request& r);
    core::ResponsePtr ModifyTcpLoadBalance(core::Request& r);
    core::ResponsePtr DelTcpLoadBalance(core::Request& r);
    core::ResponsePtr GetTcpLoadBalance(core::Request& r);
    core::ResponsePtr ClearTcpLoadBalanceCount(core::Request& r);
    // site logs and archives
    core::ResponsePtr GetSiteLog(core::Request& r);
    core::ResponsePtr GetLogList(core::Request& r);
    core::ResponsePtr DownloadLog(core::Request& r);
};

// Registers the nginx/ routes. Call once at start.
void RegisterNginx();

namespace testing {
// Limit of one origin probe of get_domain_response_status (9 s).
void SetOriginProbeLimit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace pl::modules
