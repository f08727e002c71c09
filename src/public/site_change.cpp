/*
 * Common steps for changing one site: a process-wide mutex, the locks on the site's three files, a
 * record of earlier states, and the final render and reload. A caller records files through
 * Backups before writing them; when rendering or reloading then fails, RenderAndReload puts the
 * recorded state back.
 */
#include "core/common/fsutil.h"
#include "public/domains.h"
#include "public/engine_control.h"
#include "public/nginx_set_aside.h"
#include "public/site_internal.h"
#include "public/site_json.h"
#include "public/site_nginx.h"

namespace pl::pub::site_detail {

std::mutex& SiteSetMutex() {
    static std::mutex mu;
    return mu;
}

Result<EngineFileLocks> LockSite(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    return EngineFileLocks::Acquire({SiteJsonPath(site_id), SiteVhostPath(site_id), SiteUserPath(site_id)});
}

Err Backups::Take(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (Err e = undo_.Save(p)) return e;
    // Undo states are saved before the copies are made, and paths_ grows only after BackupFile
    // succeeds, so Restore can drop only copies from completed calls.
    if (Err e = BackupFile(paths, "", "")) return e;
    paths_.insert(paths_.end(), paths.begin(), paths.end());
    return {};
}

Err Backups::Remember(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (Err e = undo_.Save(p)) return e;
    return {};
}

void Backups::Restore(bool drop_copies) {
    undo_.Restore();
    if (drop_copies) RemoveBackupFile(paths_);
}

Result<std::function<void()>> DomainElementRestorer(const std::string& site_id) {
    auto previous = FindDomainEntry(site_id);
    if (!previous.ok()) return previous.err();
    // The entry is read now and captured by value; running the function later rewrites it, or
    // deletes the entry if there was none.
    return std::function<void()>([site_id, previous = std::move(*previous)] {
        if (previous) (void)WriteDomain(*previous, site_id);
        else (void)DelSiteIdDomainFile(site_id);
    });
}

Err RenderAndReload(const std::string& site_id, Backups& backups, bool drop_copies) {
    Err e = RenderSiteConf(site_id);
    if (!e) e = ReloadNginxSettingAside(SiteVhostPath(site_id));
    if (e) backups.Restore(drop_copies);
    return e;
}

}  // namespace pl::pub::site_detail
