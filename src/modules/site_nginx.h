#pragma once
// The nginx text of a database-held site: the one definition of the vhost format. A site's
// upstream and server blocks go to conf.d/vhost/<site_id>.conf, the administrator's own text to
// conf.d/user/<site_id>.conf; nginx tests them in its container and reloads a second later.
// Paths inside the text are those the container sees (/etc/nginx/..., /www/wwwroot, /www/wwwlogs).
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "public/nginx_set_aside.h"

namespace pl::types {
struct SiteJson;
struct LocationJson;
}  // namespace pl::types
namespace pl::pub {
class FileUndo;
}

namespace pl::modules {

// Host paths of a site's two nginx files.
std::string SiteVhostPath(std::string_view site_id);
std::string SiteUserIncludePath(std::string_view site_id);
// Remembers both in the undo list, the user include first: an undo then takes the vhost away
// before the include it names, so no moment leaves a vhost without its include.
Err SaveSiteTexts(pub::FileUndo& undo, std::string_view site_id);

// The parts of the vhost text.
std::string ParseUpstreamConf(const types::SiteJson& site);
std::string ParseRootJson(const types::SiteJson& site);
std::string ParseSSLJson(const types::SiteJson& site);
std::string ParseGzip(const types::SiteJson& site);
// One location block; empty for the locations nginx never gets (the static-file and
// well-known defaults and the named "static" location).
std::string ParseLocationJson(const std::string& host, const std::string& protocol, const types::LocationJson& location,
                              const types::SiteJson& site);
// The whole vhost text of a running site.
std::string RenderSiteConf(const types::SiteJson& site);

// Writes the user include and then the vhost that names it (a paused site: removes the vhost
// file and leaves the user include), then ReloadNginx. A failed test gives nginx's own output as the error; the new
// text then stays on disk for the caller to restore or remove.
Err ParseSiteJson(types::SiteJson site);

// nginx -t in the container (pub::TestNginxSettingAside with the vhost of `own_site`, the site
// being changed: another owner's refused file is set aside as "<name>.conf.refused"); on success
// the reload follows one second later in the background (its outcome is only logged).
using pub::kRefusedSuffix;
Err ReloadNginx(std::string_view own_site = {});

// The sites whose files nginx's output names where it refuses the tree, in its order, each once:
// the lines of an error level ending "in /etc/nginx/vhost/<id>.conf:<line>", or the same in user/
// (an include is loaded only through its site's vhost). Warnings name files nginx took: never.
std::vector<std::string> RefusedSites(std::string_view nginx_output);

}  // namespace pl::modules
