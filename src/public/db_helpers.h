#pragma once
// Helpers that handlers share around the databases: the operation log, the password rule,
// paging into the panel's {"total", "list"} reply, required parameters, the id look-up of the
// MySQL dictionary tables and the site list of site_info.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "public/db/query.h"

namespace pl::types {
struct SiteIdAndName;
}
namespace pl::core {
struct Request;
}

namespace pl::pub {

// One row of the operation log (SQLite table logs). A controlled node writes none.
Err WriteOptLog(std::string_view content, int64_t log_type, int64_t uid);

// At least 7 bytes after trimming; with "password_complexity" on in ./config/sysconfig.json
// also three of: upper-case, lower-case, digits, other characters.
bool IsComplexPassword(std::string_view password);

// The page a list asks for ("p" from 1, "p_size"): a missing, zero or negative page is the
// first, a missing, zero or negative size is 20; `offset` is where its rows start (INT64_MAX
// when that lies past any number). A page or size that is no number or decimal text is the error.
struct PageSpan {
    int64_t page, size, offset;
};
Result<PageSpan> PageOf(const Json& params);

// Counts the builder's rows, then selects page "p" (from 1) of "p_size" rows (20 by default):
// {"total": n, "list": rows}. The parameters are a map or a record; a page or size that is no
// number or decimal text is the error.
Result<Json> SimplePage(db::Query& query, const Json& params);
template <class T>
    requires(!db::detail::kIsJson<T>)
Result<db::detail::JsonOf<T>> SimplePage(db::Query& query, const T& params) {
    return SimplePage(query, ::pl::ToJson(params));
}

// {"list": items of the page, "total": all items} over a JSON array. A page below 1 is the
// first page; a page past the end gives the whole list. Anything but a list panics.
Json PaginateData(const Json& list, int64_t page, int64_t size);

// Calls fn with the text of "keyword" when the parameters hold a non-empty one; a keyword that is
// no text is the error.
Err AddQueryWithKeyword(const Json& params, const std::function<void(const std::string&)>& fn);

// The parameters when every name is present in them (an empty value counts), else the error
// with the message (callers pass "参数错误"). The request form reads the request's parameters
// first and belongs with the request type.
Result<Json> CheckRequiredParams(const Json& params, const std::vector<std::string>& names, std::string_view message);

// The dictionary tables of the attack logs: user_agent, filter_rule, risk_type, incoming_value,
// get_http_log, http_log_path, block_type, ip, method, request_uri.
// Id of the text in the table, inserting it when new; cached for a day. 0 for another table
// name or on failure.
int64_t GetTableIdHelp(std::string_view table, std::string_view text);
// The text stored under the id, or nothing.
std::optional<std::string> SelectDataByIdHelp(std::string_view table, int64_t id);

// The user id of the request's access token; 0 when it is missing or does not verify.
int64_t GetUid(const core::Request& r);

// Every site of site_info, newest first.
Result<std::vector<types::SiteIdAndName>> GetMasterSiteIdAndName();

// Every site of site_info as {"name": site id, "domain": site name, "create_time": as text},
// in byte order of the site name; an empty list and the error when the table cannot be read.
Result<std::vector<std::map<std::string, std::string>>> GetAllDomain();

}  // namespace pl::pub
