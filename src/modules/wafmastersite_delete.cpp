// wafmastersite/delete_site: removes a stored site's rows, engine entries and the files nginx
// loads in one recorded change (the transaction also queues the removal for its group's nodes
// and has nginx tested), so a refusal or a kill leaves the site whole or gone; its logs, web
// root, protection rules and custom-rule links go after the commit.
#include <algorithm>
#include <filesystem>
#include <vector>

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
#include "public/file_undo.h"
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

// What nginx loads of the site, in the order it goes: the vhost before the include it names, a
// set-aside copy, the certificate pair (every file of its folder; the folder itself goes with
// the rest after the commit).
std::vector<std::string> SiteServedFiles(const std::string& id) {
    std::vector<std::string> out = {SiteVhostPath(id), SiteVhostPath(id) + std::string(kRefusedSuffix),
                                    SiteUserIncludePath(id)};
    std::error_code ec;
    std::vector<std::string> certs;
    for (auto it = std::filesystem::directory_iterator(SiteCertDir(id), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) certs.push_back(it->path().string());
    std::sort(certs.begin(), certs.end());
    out.insert(out.end(), certs.begin(), certs.end());
    return out;
}

// Inside the deletion's transaction, with its rows deleted: everything nginx and the engine read
// of the site is saved into the record (sealed with "no row"), then removed. A kill from here to
// the commit is undone at the next start, a kill after it finished.
Err RemoveServedFiles(db::MySql& tx, pub::FileUndo& files, const std::string& id) {
    files.Hold();
    files.Then(kThenDeleteSite);
    const auto served = SiteServedFiles(id);
    for (const auto& path : served)
        if (Err e = files.Save(path)) return e;
    if (Err e = files.SaveDomainEntry(id)) return e;
    if (Err e = files.SaveSiteSettingsEntry(id)) return e;
    if (Err e = SealSiteChange(tx, files)) return e;
    for (const auto& path : served)
        if (Err e = pub::RemovePath(path)) return e;
    if (Err e = EraseSettingsEntry(id)) return Err("删除site.json中的网站失败：" + e.Error());
    if (Err e = pub::DelSiteIdDomainFile(id); e && !pub::IsNotExist(e)) return Err("删除domains.json中的网站失败：" + e.Error());
    return {};
}

}  // namespace

std::string FinishSiteDeletion(const std::string& id) {
    std::string failed;
    auto keep = [&](const char* what, const Err& e) {
        if (!e) return;
        logging::Error(what, e);
        if (!failed.empty()) failed += "；";
        failed += std::string(what) + e.Error();
    };
    if (!common::IsPlainComponent(id)) return "参数错误";
    const std::string logs = types::NginxLogDir();
    for (const auto& path : {logs + id + ".log", logs + id + ".error.log", common::HostPath("/www/palisor/wwwroot/" + id),
                             SiteCertDir(id)})
        keep("删除网站文件失败：", pub::RemovePath(path));
    keep("删除网站的防护规则失败：", pub::DelSiteProtectionRules(id));
    keep("删除网站的自定义规则失败：", CustomizeInstance().dropSite(id));
    (void)pub::EngineNotify(pub::kUpdateConfig);
    (void)pub::EngineNotify(pub::kUpdateRule);
    return failed;
}

ResponsePtr Wafmastersite::DeleteSite(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const Json& v = params->is_object() && params->contains("site_id") ? (*params)["site_id"] : Json();
    if (!v.is_string()) return Fail("参数错误");
    const std::string id = v.get<std::string>();
    // The id names files and folders.
    if (!common::IsPlainComponent(id)) return Fail("参数错误");

    auto lock = LockSiteChanges();
    // The record comes first: what an earlier kill left of this site is settled before its row
    // is looked at.
    pub::FileUndo undo;
    if (Err e = RecordSiteChange(undo, id)) return Fail(e);
    auto exists = pub::M("site_info").Where("site_id", id).Count(true);
    if (!exists.ok()) return Fail(exists.err());
    if (*exists == 0) return Fail("网站【" + id + "】不存在");
    types::SiteJson site;
    if (auto stored = GetSiteJson(id); stored.ok()) {
        site = std::move(*stored);
    } else {
        logging::Debug("siteJsonToBack err", stored.err());
    }

    std::string unfinished;
    Err e = RunSiteChange(
        undo,
        [&](db::MySql& tx, pub::FileUndo& files) -> Err {
            if (auto q = tx.NewQuery().Table("site_info").Where("site_id", id).Delete(); !q.ok()) return q.err();
            if (auto q = tx.NewQuery().Table("site_check").Where("site_id", id).Delete(); !q.ok()) return q.err();
            if (cluster_core::ClusterState() == 1) {
                if (Err qe = QueueSiteSync(tx, site.LoadGroupId, id, SiteSyncAction::kRemove, clock::Unix())) {
                    logging::Debug("添加同步任务失败：", qe);
                    return qe;
                }
                logging::Debug("添加删除网站同步任务成功：", id);
            }
            if (Err fe = RemoveServedFiles(tx, files, id)) {
                logging::Error("删除网站文件失败：", fe);
                return fe;
            }
            if (Err ne = ReloadNginx()) {
                logging::Debug("ReloadNginx err", ne);
                return ne;
            }
            return {};
        },
        [&] { unfinished = FinishSiteDeletion(id); });
    if (e) return Fail("删除网站【" + id + "】失败： " + e.Error());
    const std::string text = "删除网站【" + site.SiteName + "】成功";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    // The site is gone; what could not be cleaned up after it is said, not hidden.
    if (!unfinished.empty()) return Success(text + "，但清理未完成：" + unfinished);
    return Success(text);
}

}  // namespace pl::modules
