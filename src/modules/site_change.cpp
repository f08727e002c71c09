#include "modules/site_change.h"

#include "core/common/json.h"
#include "modules/site_nginx.h"
#include "public/database.h"
#include "public/file_undo.h"

namespace pl::modules {

std::unique_lock<std::mutex> LockSiteChanges() {
    static std::mutex mu;
    return std::unique_lock(mu);
}

Err RunSiteChange(const SiteChangeSteps& steps) {
    pub::FileUndo undo;
    return RunSiteChange(undo, steps);
}

Err RunSiteChange(pub::FileUndo& undo, const SiteChangeSteps& steps) {
    auto r = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        Err e = steps(tx, undo);
        if (!e) e = tx.Commit();
        if (e) {
            if (tx.InTransaction()) (void)tx.Rollback();
            return e;
        }
        undo.Forget();
        return Json(nullptr);
    });
    if (r.ok()) return {};
    if (undo.Restore()) (void)ReloadNginx();
    return r.err();
}

}  // namespace pl::modules
