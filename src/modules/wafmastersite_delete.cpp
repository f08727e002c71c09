// wafmastersite/delete_site: removes a stored site's files and engine entries, then its rows in
// one transaction that also queues the removal for its group's nodes and has nginx tested.
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/certificates.h"
#include "modules/customize.h"
#include "modules/site_change.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/domains.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/site_create.h"
#include "public/site_protection_cleanup.h"
#include "public/waf_config.h"
#include "types/paths.h"
#include "types/site.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The site's member of the per-site settings; a missing file, or one that holds no object, has
// nothing of the site to remove.
Err EraseSettingsEntry(const std::string& id) {
    auto all = pub::GetWafSiteConfigRules();
    if (!all.ok()) return pub::IsNotExist(all.err()) ? Err() : all.err();
    if (!all->is_object()) return {};
    return pub::EraseSiteConfigEntry(id);
}

// Everything of the site outside the database; every step runs, the failures are joined.
std::string RemoveSiteFiles(const std::string& id) {
    std::string failed;
    auto keep = [&](const char* what, const Err& e) {
        if (!e) return;
        logging::Error(what, e);
        if (!failed.empty()) failed += "；";
        failed += std::string(what) + e.Error();
    };
    const std::string logs = types::NginxLogDir();
    for (const auto& path : {SiteVhostPath(id), SiteUserIncludePath(id), logs + id + ".log", logs + id + ".error.log",
                             common::HostPath("/www/palisor/wwwroot/" + id), SiteCertDir(id)})
        keep("删除网站文件失败：", pub::RemovePath(path));
    keep("删除site.json中的网站失败：", EraseSettingsEntry(id));
    Err domains = pub::DelSiteIdDomainFile(id);
    keep("删除domains.json中的网站失败：", pub::IsNotExist(domains) ? Err() : domains);
    keep("删除网站的防护规则失败：", pub::DelSiteProtectionRules(id));
    keep("删除网站的自定义规则失败：", CustomizeInstance().dropSite(id));
    (void)pub::EngineNotify(pub::kUpdateConfig);
    (void)pub::EngineNotify(pub::kUpdateRule);
    return failed;
}

}  // namespace

ResponsePtr Wafmastersite::DeleteSite(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const Json& v = params->is_object() && params->contains("site_id") ? (*params)["site_id"] : Json();
    if (!v.is_string()) return Fail("参数错误");
    const std::string id = v.get<std::string>();
    // The id names files and folders.
    if (!common::IsPlainComponent(id)) return Fail("参数错误");

    auto lock = LockSiteChanges();
    auto exists = pub::M("site_info").Where("site_id", id).Count(true);
    if (!exists.ok()) return Fail(exists.err());
    if (*exists == 0) return Fail("网站【" + id + "】不存在");
    types::SiteJson site;
    if (auto stored = GetSiteJson(id); stored.ok()) {
        site = std::move(*stored);
    } else {
        logging::Debug("siteJsonToBack err", stored.err());
    }

    // A step that failed leaves the rows, so deleting again finishes the work.
    if (std::string failed = RemoveSiteFiles(id); !failed.empty()) {
        if (Err e = ReloadNginx()) logging::Debug("ReloadNginx err", e);
        return Fail("删除网站【" + id + "】失败： " + failed);
    }
    Err e = RunSiteChange([&](db::MySql& tx, pub::FileUndo&) -> Err {
        if (auto q = tx.NewQuery().Table("site_info").Where("site_id", id).Delete(); !q.ok()) return q.err();
        if (auto q = tx.NewQuery().Table("site_check").Where("site_id", id).Delete(); !q.ok()) return q.err();
        if (cluster_core::ClusterState() == 1) {
            if (Err qe = AddSiteSyncData(tx, site.LoadGroupId, id, clock::Unix())) {
                logging::Debug("添加同步任务失败：", qe);
                return qe;
            }
            logging::Debug("添加删除网站同步任务成功：", id);
        }
        if (Err ne = ReloadNginx()) {
            logging::Debug("ReloadNginx err", ne);
            return ne;
        }
        return {};
    });
    if (e) return Fail("删除网站【" + id + "】失败： " + e.Error());
    const std::string text = "删除网站【" + site.SiteName + "】成功";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    return Success(text);
}

}  // namespace pl::modules
