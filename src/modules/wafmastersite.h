#pragma once
// The handler type Wafmastersite under /api/wafmastersite/: the routes of the database-held site
// model. Its routes are implemented in several files (creation here, certificates in
// wafmastersite_ssl.cpp); RegisterWafmastersite lists them all.
#include <map>
#include <string>

#include "core/common/error.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}
namespace pl::types {
struct SiteJson;
}

namespace pl::modules {

struct Wafmastersite {
    // Site creation.
    core::ResponsePtr CreateSite(core::Request& r);
    // The certificate store and deployment.
    core::ResponsePtr DeploySsl(core::Request& r);
    core::ResponsePtr DownloadSsl(core::Request& r);
    core::ResponsePtr GetAllSsl(core::Request& r);
    core::ResponsePtr DeleteSsl(core::Request& r);
    core::ResponsePtr GetSslProtocols(core::Request& r);
    // Edits, deletion and the list (wafmastersite_modify.cpp, _delete.cpp, _list.cpp).
    core::ResponsePtr ModifySite(core::Request& r);
    core::ResponsePtr DeleteSite(core::Request& r);
    core::ResponsePtr GetSiteList(core::Request& r);
    // The origin watch switch and the pickers (wafmastersite_resolver.cpp).
    core::ResponsePtr ModifyResolver(core::Request& r);
    core::ResponsePtr GetSiteIdAndName(core::Request& r);
    core::ResponsePtr GetSiteidAndDomains(core::Request& r);
};

// Registers the routes of Wafmastersite and makes the site model's folders. Call once at start,
// in every role.
void RegisterWafmastersite();

// Creates a site from a request record (server.ssl and server.upstream given): checks, fills the
// record, installs its certificate, stores its rows, writes its engine entries and nginx text,
// queues it on a master, all or nothing. Gives the reply text of a refusal or failure; on success
// the record holds the stored site. Runs under LockSiteChanges.
Err CreateSiteFromRequest(types::SiteJson& site);

// Opens the host firewall for every port of every site (TCP and UDP), then reloads it.
void AllowPortBySite();

// Display names the handler package fills at start: DNS vendors, the Alibaba Cloud DNS editions,
// load-balance methods and on/off switches. An unknown key gives "".
const std::map<std::string, std::string>& DnsNameChinese();
const std::map<std::string, std::string>& AliyunEditionChinese();
const std::map<std::string, std::string>& LoadMethodChinese();
const std::map<int, std::string>& SwitchChinese();
std::string Label(const std::map<std::string, std::string>& table, const std::string& key);

}  // namespace pl::modules
