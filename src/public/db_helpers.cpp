/*
 * Joins request parameters and the database layer: it reads and checks parameters, pages results,
 * stores log rows, and maps repeated texts to numeric ids and back. The text-to-id path goes
 * through the cache first, then a lookup, then an insert, and keeps the id found for later calls.
 * Paging exists in two forms, one that limits a query in the database and one that slices a list
 * already in memory. Failures come back as an error, an empty optional, false or an id of 0,
 * depending on the return type.
 */
#include "public/db_helpers.h"

#include <algorithm>
#include <array>

#include "core/cache/cache.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/http_types.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/params.h"
#include "public/database.h"
#include "public/db/sql_text.h"
#include "types/site_id_and_name.h"

namespace pl::pub {
namespace {

// Each name serves as both table and column, and goes into SQL text and cache keys. No name here
// is the start of another, so table and text joined without a separator cannot collide between
// tables; a new entry has to keep that.
constexpr std::array<std::string_view, 10> kDictionaryTables = {
    "user_agent", "filter_rule", "risk_type", "incoming_value", "get_http_log",
    "http_log_path", "block_type", "ip", "method", "request_uri"};
constexpr int64_t kDictionaryTtlSeconds = 86400;

bool IsDictionaryTable(std::string_view table) {
    return std::find(kDictionaryTables.begin(), kDictionaryTables.end(), table) != kDictionaryTables.end();
}

int64_t insertDataHelp(std::string_view table, std::string_view text) {
    Json row = Json::object();
    row[std::string(table)] = std::string(text);
    auto r = M(table).Insert(row);
    if (!r.ok()) {
        logging::Debug("插入 " + std::string(table) + " 失败", r.err());
        return 0;
    }
    return *r;
}

// `column` becomes part of the condition text, so it must come from a fixed list; `text` travels
// separately as the argument. A failed query gives nullopt.
std::optional<Json> selectDataHelp(std::string_view table, std::string_view text, std::string_view column) {
    auto r = M(table).Where(std::string(column) + "=?", std::string(text)).Value("id");
    if (!r.ok()) return std::nullopt;
    return *r;
}

}  // namespace

Err WriteOptLog(std::string_view content, int64_t log_type, int64_t uid) {
    // In state 2 no row is written, yet the caller gets success.
    if (cluster_core::ClusterState() == 2) return {};
    Json row = Json::object();
    row["uid"] = uid;
    row["log_type"] = log_type;
    row["content"] = std::string(content);
    // One statement: the cached connection serves it without opening one per row.
    return S("logs").Insert(row).err();
}

int64_t GetUid(const core::Request& r) { return jwt::RequestUid(r); }

// Length counts bytes after trimming and is checked even when the complexity setting is off. An
// unreadable configuration rejects every password.
bool IsComplexPassword(std::string_view password) {
    const std::string_view pw = common::TrimSpaceView(password);
    if (pw.size() < 7) return false;
    auto cfg = core::Rconfigfile("./config/sysconfig.json");
    if (!cfg.ok()) return false;
    auto it = cfg->find("password_complexity");
    if (it == cfg->end() || (it->is_boolean() && !it->get<bool>())) return true;
    bool upper = false, lower = false, digit = false, other = false;
    for (char c : pw) {
        if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= '0' && c <= '9') digit = true;
        else other = true;
    }
    // "Abcdef1" has three kinds and passes; "abcdef1" has two and fails. Bytes outside ASCII count
    // as the fourth kind.
    return int(upper) + int(lower) + int(digit) + int(other) >= 3;
}

Result<PageSpan> PageOf(const Json& params) {
    ParamReader in(params);
    int64_t page = in.Int("p"), size = in.Int("p_size");
    if (in.bad()) return Err(in.problem());
    if (size <= 0) size = 20;
    if (page < 1) page = 1;
    // Page 3 of size 20 starts at offset 40. Dividing first avoids signed overflow; an offset too
    // large for int64 is held at INT64_MAX.
    return PageSpan{page, size, (page - 1) > INT64_MAX / size ? INT64_MAX : (page - 1) * size};
}

Result<Json> SimplePage(db::Query& query, const Json& params) {
    auto span = PageOf(params);
    if (!span.ok()) return span.err();
    // Counted before Limit touches the same query, so the total is not cut to one page.
    auto total = query.Count();
    if (!total.ok()) return total.err();
    auto rows = query.Limit({span->offset, span->size}).Select();
    if (!rows.ok()) return rows.err();
    Json out = Json::object();
    out["total"] = *total;
    out["list"] = std::move(*rows);
    return out;
}

Json PaginateData(const Json& list, int64_t page, int64_t size) {
    if (!list.is_array()) ThrowPanic(std::string("unsupported pagination type ") + JsonKindName(list));
    const auto total = static_cast<int64_t>(list.size());
    if (page < 1) page = 1;
    if (size < 0) size = 0;
    // 128 bits, because the product of two int64 values may not fit in 64.
    const __int128 start = static_cast<__int128>(page - 1) * size;
    Json items = Json::array();
    if (start < total) {
        const __int128 end = std::min<__int128>(total, static_cast<__int128>(page) * size);
        for (auto i = static_cast<int64_t>(start); i < static_cast<int64_t>(end); ++i)
            items.push_back(list[static_cast<size_t>(i)]);
    } else {
        // A start at or past the end returns the full list: 5 items, page 3 of size 5 gives start
        // 10 and all 5.
        items = list;
    }
    Json out = Json::object();
    out["list"] = std::move(items);
    out["total"] = total;
    return out;
}

Err AddQueryWithKeyword(const Json& params, const std::function<void(const std::string&)>& fn) {
    ParamReader in(params);
    const std::string text = common::TrimSpace(in.Text("keyword"));
    if (in.bad()) return Err(in.problem());
    // A blank keyword is no error and adds no condition; calling an empty std::function would
    // throw.
    if (!text.empty() && fn) fn(text);
    return {};
}

// Tests presence only: a key holding null or "" passes.
Result<Json> CheckRequiredParams(const Json& params, const std::vector<std::string>& names, std::string_view message) {
    for (const auto& n : names)
        if (!params.is_object() || !params.contains(n)) return Err(std::string(message));
    return params;
}

int64_t GetTableIdHelp(std::string_view table, std::string_view text) {
    if (!IsDictionaryTable(table)) return 0;
    const std::string key = StringMd5(std::string(table) + std::string(text));
    if (auto cached = cache::Get(key)) return InterfaceToInt64(*cached);
    int64_t id = 0;
    if (auto found = selectDataHelp(table, text, table); found && !found->is_null()) {
        if (FromJson(*found, id)) id = 0;
    }
    // A failed lookup, a missing row and an unreadable id all lead to the insert. An id of 0 means
    // failure and is not cached, so the next call tries again.
    if (id == 0) {
        id = insertDataHelp(table, text);
        if (id == 0) return 0;
    }
    (void)cache::Set(key, id, kDictionaryTtlSeconds);
    return id;
}

// Takes any plain identifier, not just the dictionary tables. A failed query and a null value both
// give nullopt.
std::optional<std::string> SelectDataByIdHelp(std::string_view table, int64_t id) {
    // The table name is also the column name written into the statement.
    if (!db::sql::IsPlainIdentifier(table)) return std::nullopt;
    auto r = M(table).Where("id=?", id).Value(table);
    if (!r.ok() || r->is_null()) return std::nullopt;
    if (r->is_string()) return r->get<std::string>();
    return InterfaceToString(*r);
}

Result<std::vector<types::SiteIdAndName>> GetMasterSiteIdAndName() {
    auto rows = M("site_info").Field({"site_id", "site_name", "create_time"}).Order("create_time", "desc").Select();
    if (!rows.ok()) return Err("获取列表失败：" + rows.err().Error());
    std::vector<types::SiteIdAndName> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        types::SiteIdAndName s;
        // The first row that cannot be converted ends the loop; rows converted before it are
        // returned along with the error.
        if (auto e = MapToStruct(row, s)) return Result<std::vector<types::SiteIdAndName>>(std::move(out), Err("获取列表失败：" + e.Error()));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<std::map<std::string, std::string>>> GetAllDomain() {
    using List = std::vector<std::map<std::string, std::string>>;
    auto sites = GetMasterSiteIdAndName();
    if (!sites.ok()) return Result<List>(List{}, sites.err());
    List out;
    out.reserve(sites->size());
    // The site's name goes out as "domain" and its id as "name".
    for (const auto& s : *sites)
        out.push_back({{"domain", s.SiteName}, {"name", s.SiteId}, {"create_time", std::to_string(s.CreateTime)}});
    // Byte order by domain replaces the newest-first order of the query.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at("domain") < b.at("domain"); });
    return out;
}

}  // namespace pl::pub
