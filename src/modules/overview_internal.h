#pragma once
// Pieces the Overview source files share: the reply cache pattern, dates, parameters and the
// engine's live-status call. Not for other modules.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"
#include "types/overview_request.h"

namespace pl::db {
class Connection;
}

namespace pl::modules::overview_detail {

// "YYYY-MM-DD" of a unix time in the local zone.
std::string LocalDate(int64_t unix_seconds);

// The live cache entry of key, or the value fn computes, which is then cached for lifetime.
// A failure of fn is logged at INFO as log_text and the error, and answered with fail_text.
core::ResponsePtr Cached(const std::string& key, int64_t lifetime, const std::function<Result<Json>()>& fn,
                         std::string_view log_text, std::string_view fail_text);

// Runs fn on a MySQL connection of its own ("default"), closed afterwards.
Result<Json> WithMySql(const std::function<Result<Json>(db::Connection&)>& fn);

// A text parameter, "" when absent or null; another kind is the reply "获取请求参数失败：...".
std::string TextParam(const Json& params, const char* key, core::ResponsePtr& refused);

// The body of the engine's get_global_status; the error when the call failed.
Result<std::string> GlobalStatusBody();
// A number member of an object, 0 when absent or not a number.
double NumberOr0(const Json& object, const char* key);

// The 20 newest intercept rows.
Result<Json> NewestIntercepts(db::Connection& conn, int64_t n);

// The 24-hour request trend: today's minutes, newest first, then yesterday's from the current
// hour on. infos fills every non-empty list; otherwise only lists of three records or more are
// filled. Fails only when yesterday's query fails.
Result<std::vector<types::OverViewRequest>> Trend24h(db::Connection& conn, bool infos);
// The request trend of one date, filled from 00:00 to its latest minute.
Result<std::vector<types::OverViewRequest>> TrendOfDay(db::Connection& conn, const std::string& date);

}  // namespace pl::modules::overview_detail
