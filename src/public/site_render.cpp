/*
 * Holds two replaceable render callbacks, one for a single site and one for a set, behind a shared
 * mutex, and reads the site ids from the database. A setter must have run before the matching
 * render call, which otherwise returns an error.
 */
#include "public/site_render.h"

#include <mutex>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/convert.h"
#include "public/database.h"

namespace pl::pub {
namespace {

std::mutex g_mu;
// Built on first use, so a setter does not depend on the order in which globals are initialised.
SiteRerenderFn& Renderer() {
    static SiteRerenderFn fn;
    return fn;
}

SitesRerenderFn& SetRenderer() {
    static SitesRerenderFn fn;
    return fn;
}

}  // namespace

void SetSitesRerender(SitesRerenderFn fn) {
    std::lock_guard g(g_mu);
    SetRenderer() = std::move(fn);
}

Err RerenderSites(const std::vector<std::string>& site_ids) {
    SitesRerenderFn fn;
    {
        // Copied under the lock but called after it, so a slow renderer blocks no setter and may
        // itself call back into these functions.
        std::lock_guard g(g_mu);
        fn = SetRenderer();
    }
    if (!fn) return Err("站点渲染未就绪");
    // The callback returns nothing, so success here means only that it ran.
    fn(site_ids);
    return {};
}

void SetSiteRerender(SiteRerenderFn fn) {
    std::lock_guard g(g_mu);
    Renderer() = std::move(fn);
}

Err RerenderSite(const std::string& site_id) {
    SiteRerenderFn fn;
    {
        std::lock_guard g(g_mu);
        fn = Renderer();
    }
    if (!fn) return Err("站点渲染未就绪");
    return fn(site_id);
}

Result<std::vector<std::string>> GetSiteIdByDatabase() {
    Result<Json> rows = Err("");
    try {
        rows = M("site_info").Field({"site_id"}).Group("site_id").Select();
    } catch (const std::exception& e) {
        rows = Err(e.what());
    }
    if (!rows.ok()) {
        logging::Error("取网站信息失败：", rows.err());
        return rows.err();
    }
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        if (r.is_object() && r.contains("site_id")) ids.push_back(InterfaceToString(r["site_id"]));
    return ids;
}

}  // namespace pl::pub
