#include "modules/opt_log.h"

#include <string>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/database.h"
#include "public/db_helpers.h"

namespace pl::modules {

core::ResponsePtr OptLog::List(core::Request& r) {
    Err param_err;
    auto page = pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        auto params = core::GetParamsFromRequest(r);
        if (!params.ok()) {
            param_err = params.err();
            return Json(nullptr);
        }
        auto q = conn.NewQuery()
                     .Table("logs l")
                     .Join("left", "users u", "l.uid=u.id")
                     .Field({"l.id", "uid", "ifnull(username, 'system') operator", "log_type", "content",
                             "l.create_time"})
                     .Order("l.create_time", "desc")
                     .Order("l.id", "asc");
        pub::AddQueryWithKeyword(*params, [&q](const std::string& kw) { q.Where("content like ?", "%" + kw + "%"); });
        if (auto it = params->find("log_type"); it != params->end()) q.Where("log_type = ?", *it);
        return pub::SimplePage(q, *params);
    });
    if (param_err) return core::Fail(param_err);
    if (!page.ok()) {
        logging::Error("获取操作日志失败：", page.err());
        return core::Fail("获取操作日志失败");
    }
    return core::Success(*page);
}

void RegisterOptLog() {
    static OptLog instance;
    core::RegisterModule(&instance, "OptLog", {PL_METHOD(OptLog, List)});
}

}  // namespace pl::modules
