#include "public/db_helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/database.h"
#include "public/db/sql_text.h"
#include "types/site_id_and_name.h"

namespace pl::pub {
namespace {

constexpr std::array<std::string_view, 10> kDictionaryTables = {
    "user_agent", "filter_rule", "risk_type", "incoming_value", "get_http_log",
    "http_log_path", "block_type", "ip", "method", "request_uri"};
constexpr int64_t kDictionaryTtlSeconds = 86400;

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The cluster role of ./data/.cluster-state: 0 standalone (also when unreadable), 1 master,
// 2 controlled node.
int64_t ClusterRole() {
    auto data = common::ReadFile(common::AbsPath("./data/.cluster-state"));
    if (!data.ok()) return 0;
    std::string_view t = TrimSpace(*data);
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return (r.ec == std::errc() && r.ptr == t.data() + t.size()) ? v : 0;
}

// Integer value of a parameter: texts in decimal (sign and digits only, held to the 64-bit
// range), floats truncated, booleans 1/0, anything else 0.
int64_t ToInt(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: {
            const uint64_t u = v.get<uint64_t>();
            return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (!(d == d)) return 0;
            if (d >= 9.2233720368547758e18) return INT64_MAX;
            if (d <= -9.2233720368547758e18) return INT64_MIN;
            return static_cast<int64_t>(d);
        }
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            size_t i = 0;
            bool neg = false;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
            if (i == s.size()) return 0;
            int64_t out = 0;
            for (; i < s.size(); ++i) {
                if (s[i] < '0' || s[i] > '9') return 0;
                const int d = s[i] - '0';
                if (!neg && out > (INT64_MAX - d) / 10) return INT64_MAX;
                if (neg && out < (INT64_MIN + d) / 10) return INT64_MIN;
                out = neg ? out * 10 - d : out * 10 + d;
            }
            return out;
        }
        default: return 0;
    }
}

// Text value of a parameter, trimmed.
std::string ToText(const Json& v) {
    std::string out;
    switch (v.type()) {
        case Json::value_t::string: out = v.get<std::string>(); break;
        case Json::value_t::number_integer: out = std::to_string(v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out = std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_float: out = db::sql::FormatFloatPlain(v.get<double>()); break;
        case Json::value_t::boolean: out = v.get<bool>() ? "true" : "false"; break;
        default: break;
    }
    return std::string(TrimSpace(out));
}

std::string Md5Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Process-wide cache of dictionary ids (key -> id until the expiry, unix seconds).
class IdCache {
public:
    std::optional<int64_t> Get(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = items_.find(key);
        if (it == items_.end()) return std::nullopt;
        if (it->second.second <= clock::Unix()) {
            items_.erase(it);
            return std::nullopt;
        }
        return it->second.first;
    }
    void Set(const std::string& key, int64_t id, int64_t ttl) {
        std::lock_guard lk(mu_);
        if (items_.size() > 200000) Purge();
        items_[key] = {id, clock::Unix() + ttl};
    }

private:
    void Purge() {
        const int64_t now = clock::Unix();
        for (auto it = items_.begin(); it != items_.end();) it = it->second.second <= now ? items_.erase(it) : std::next(it);
    }
    std::mutex mu_;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> items_;
};

IdCache& DictionaryCache() {
    static auto* cache = new IdCache();
    return *cache;
}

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

std::optional<Json> selectDataHelp(std::string_view table, std::string_view text, std::string_view column) {
    auto r = M(table).Where(std::string(column) + "=?", std::string(text)).Value("id");
    if (!r.ok()) return std::nullopt;
    return *r;
}

}  // namespace

Err WriteOptLog(std::string_view content, int64_t log_type, int64_t uid) {
    if (ClusterRole() == 2) return {};
    Json row = Json::object();
    row["uid"] = uid;
    row["log_type"] = log_type;
    row["content"] = std::string(content);
    auto r = SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        auto q = conn.NewQuery();
        auto id = q.Table("logs").Insert(row);
        if (!id.ok()) return id.err();
        return Json(nullptr);
    });
    return r.err();
}

bool IsComplexPassword(std::string_view password) {
    const std::string_view pw = TrimSpace(password);
    if (pw.size() < 7) return false;
    auto data = common::ReadFile(common::AbsPath("./config/sysconfig.json"));
    if (!data.ok()) return false;
    auto cfg = JsonDecode(*data);
    if (!cfg.ok() || !cfg->is_object()) return false;
    auto it = cfg->find("password_complexity");
    if (it == cfg->end() || (it->is_boolean() && !it->get<bool>())) return true;
    bool upper = false, lower = false, digit = false, other = false;
    for (char c : pw) {
        if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= '0' && c <= '9') digit = true;
        else other = true;
    }
    return int(upper) + int(lower) + int(digit) + int(other) >= 3;
}

Result<Json> SimplePage(db::Query& query, const Json& params) {
    int64_t page = 0, size = 0;
    if (params.is_object()) {
        if (auto it = params.find("p"); it != params.end()) page = ToInt(*it);
        if (auto it = params.find("p_size"); it != params.end()) size = ToInt(*it);
    }
    auto total = query.Count();
    if (!total.ok()) return total.err();
    // A missing, zero or negative page is the first; a missing, zero or negative size is 20.
    if (size <= 0) size = 20;
    if (page < 1) page = 1;
    const int64_t offset = (page - 1) > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
    auto rows = query.Limit({offset, size}).Select();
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
    const __int128 start = static_cast<__int128>(page - 1) * size;
    Json items = Json::array();
    if (start < total) {
        const __int128 end = std::min<__int128>(total, static_cast<__int128>(page) * size);
        for (auto i = static_cast<int64_t>(start); i < static_cast<int64_t>(end); ++i)
            items.push_back(list[static_cast<size_t>(i)]);
    } else {
        items = list;
    }
    Json out = Json::object();
    out["list"] = std::move(items);
    out["total"] = total;
    return out;
}

void AddQueryWithKeyword(const Json& params, const std::function<void(const std::string&)>& fn) {
    if (!params.is_object() || !fn) return;
    auto it = params.find("keyword");
    if (it == params.end()) return;
    const std::string text = ToText(*it);
    if (!text.empty()) fn(text);
}

Result<Json> CheckRequiredParams(const Json& params, const std::vector<std::string>& names, std::string_view message) {
    for (const auto& n : names)
        if (!params.is_object() || !params.contains(n)) return Err(std::string(message));
    return params;
}

int64_t GetTableIdHelp(std::string_view table, std::string_view text) {
    if (!IsDictionaryTable(table)) return 0;
    const std::string key = Md5Hex(std::string(table) + std::string(text));
    if (auto id = DictionaryCache().Get(key)) return *id;
    int64_t id = 0;
    if (auto found = selectDataHelp(table, text, table); found && !found->is_null()) {
        if (FromJson(*found, id)) id = 0;
    }
    if (id == 0) {
        id = insertDataHelp(table, text);
        if (id == 0) return 0;
    }
    DictionaryCache().Set(key, id, kDictionaryTtlSeconds);
    return id;
}

std::optional<std::string> SelectDataByIdHelp(std::string_view table, int64_t id) {
    // The table name is also the column name written into the statement.
    if (!db::sql::IsPlainIdentifier(table)) return std::nullopt;
    auto r = M(table).Where("id=?", id).Value(table);
    if (!r.ok() || r->is_null()) return std::nullopt;
    if (r->is_string()) return r->get<std::string>();
    return ToText(*r);
}

Result<std::vector<types::SiteIdAndName>> GetMasterSiteIdAndName() {
    auto rows = M("site_info").Field({"site_id", "site_name", "create_time"}).Order("create_time", "desc").Select();
    if (!rows.ok()) return Err("获取列表失败：" + rows.err().Error());
    std::vector<types::SiteIdAndName> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        types::SiteIdAndName s;
        if (auto e = MapToStruct(row, s)) return Result<std::vector<types::SiteIdAndName>>(std::move(out), Err("获取列表失败：" + e.Error()));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace pl::pub
