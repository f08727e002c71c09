/*
 * Serves the operation log from SQLite as one page of rows, newest first, optionally filtered by
 * keyword and log type. List reads inside the connection callback and passes bad parameters out
 * through param_err, apart from database errors: the browser is told the cause of the first kind,
 * while the details of the second only go to the log.
 */
#include "modules/opt_log.h"

#include <string>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/params.h"

namespace pl::modules {

core::ResponsePtr OptLog::List(core::Request& r) {
    Err param_err;
    auto page = pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        auto params = core::GetParamsFromRequest(r);
        if (!params.ok()) {
            // The callback then ends as a success with null; param_err, tested before the page,
            // carries the real outcome.
            param_err = params.err();
            return Json(nullptr);
        }
        // The left join keeps entries whose uid matches no user; their operator reads 'system'.
        auto q = conn.NewQuery()
                     .Table("logs l")
                     .Join("left", "users u", "l.uid=u.id")
                     .Field({"l.id", "uid", "ifnull(username, 'system') operator", "log_type", "content",
                             "l.create_time"})
                     .Order("l.create_time", "desc")
                     .Order("l.id", "asc");
        param_err = pub::AddQueryWithKeyword(*params, [&q](const std::string& kw) { q.Where("content like ?", "%" + kw + "%"); });
        pub::ParamReader in(*params);
        const int64_t log_type = in.Int("log_type");
        if (in.bad()) param_err = Err(in.problem());
        if (param_err) return Json(nullptr);
        // Only a log_type that was sent filters, so a request without it gets entries of all
        // types.
        if (in.Has("log_type")) q.Where("log_type = ?", log_type);
        return pub::SimplePage(q, *params);
    });
    if (param_err) return core::Fail("获取请求参数失败：" + param_err.Error());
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
