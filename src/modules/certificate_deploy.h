#pragma once
// Putting a certificate pair on stored sites and switching their HTTPS on or off.
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}
namespace pl::pub {
class FileUndo;
}
namespace pl::types {
struct SiteJson;
}

namespace pl::modules {

// One deployment of a pair to several sites, each in its own transaction. The ssl_info row is
// written only when `record` is set (an issuance records the folder it made).
struct DeployRequest {
    std::vector<std::string> site_ids;
    std::string ssl_name;  // folder in the certificate store
    std::string full_chain;
    std::string private_key;
    bool record = false;
    std::string ssl_type;                // "letsencrypt"
    std::string ssl_path;                // the store's root with its closing "/"
    std::vector<std::string> domains;    // the requested domains
    std::string apply_type;              // "http" or "dns"
};

// The sites that took the pair and those that did not (a missing site by an empty name).
struct DeploySummary {
    std::vector<std::string> done, failed;
    // "网站【a,b】安装证书成功", "网站【c】安装证书失败", both joined by ",</br>"; "" for no site.
    std::string Text() const;
    // At least one site took it, or none failed.
    bool Ok() const { return !done.empty() || failed.empty(); }
};

// The pair is checked by the caller; every listed site gets the per-site deployment.
DeploySummary DeployToSites(const DeployRequest& request);

// The issuance's entry: checks the pair, deploys it to the sites and records the folder in
// ssl_info. "证书内容不能为空", "参数错误" (no site list), the pair check's text, or the summary
// when every site failed.
Err DeploySsl(const std::vector<std::string>& site_ids, const std::string& ssl_name, const std::string& full_chain,
              const std::string& private_key, const std::string& ssl_type, const std::string& ssl_path,
              const std::vector<std::string>& domains, const std::string& apply_type);

// HTTPS ports of a site that gets a certificate while it has none: its plain ports decide
// (one "80": "443" is added and the 443 clash check runs; one other port: it becomes the HTTPS
// port; several: the first one other than "80" moves). An outcome without any HTTPS port is
// refused ("网站【<name>】..."). Gives whether the 443 clash check runs.
Result<bool> ReworkPortsForSsl(types::SiteJson& site);

// Switches a stored site's certificate on with the requested pair and HTTPS ports (modify_site
// openCert): checks, installs the pair (its files saved in undo when given) and deletes the
// site's clash rows of the ports it now serves, through tx when given. Gives the changed record.
Result<types::SiteJson> OpenCert(const types::SiteJson& stored, const types::SiteJson& requested,
                                 db::MySql* tx = nullptr, pub::FileUndo* undo = nullptr);

// Switches it off (modify_site closeCert) when stored is on and requested off: removes the site's
// certificate copy (saved in undo when given), moves or drops the HTTPS ports, and gives the
// changed record and the ports whose clash rows the caller deletes. Never fails.
std::pair<types::SiteJson, std::vector<std::string>> CloseCert(const types::SiteJson& stored,
                                                               const types::SiteJson& requested,
                                                               pub::FileUndo* undo = nullptr);

}  // namespace pl::modules
