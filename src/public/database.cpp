#include "public/database.h"

#include <atomic>
#include <map>
#include <shared_mutex>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/files.h"

namespace pl::pub {
namespace {

// ---- configuration files ----

std::string TrimName(std::string_view name) {
    name = common::TrimSpaceView(name);
    return name.empty() ? std::string("default") : std::string(name);
}

// A parser's message without the text it last read, which may be a piece of a password.
std::string WithoutLastRead(const std::string& message) {
    auto p = message.find("; last read:");
    return p == std::string::npos ? message : message.substr(0, p);
}

// The older form of a file: one bare entry, i.e. an object whose values are no objects and
// whose keys include a field of the entry. Anything else is read as the map of entries, so an
// entry with a wrongly typed value is refused instead of being taken for a bare entry.
template <class Rec>
bool IsBareEntry(const Json& j) {
    if (j.empty()) return false;
    bool known = false;
    for (const auto& [k, v] : j.items()) {
        if (v.is_object()) return false;
        std::apply([&](const auto&... f) { ((known = known || detail::EqualFoldAscii(f.json, k)), ...); },
                   Rec::RecordFields());
    }
    return known;
}

struct FileKind {
    const char* label;  // "MySQL" or "SQLITE"
    mode_t mode;
};

// Reads a configuration map, upgrading the one-entry form. Panics with the console's texts.
template <class Rec>
std::map<std::string, Rec> LoadConfigMap(const std::string& path, const std::string& data, const FileKind& kind,
                                         std::string_view name) {
    const std::string fail = std::string("读取") + kind.label + "数据库配置 " + std::string(name) + " 失败：";
    auto parsed = JsonDecode(data);
    if (!parsed.ok()) ThrowPanic(fail + WithoutLastRead(parsed.err().Error()));
    const Json& j = *parsed;
    std::map<std::string, Rec> out;
    if (j.is_object() && IsBareEntry<Rec>(j)) {
        Rec entry;
        if (auto e = FromJson(j, entry)) ThrowPanic(fail + e.Error());
        const std::string upgrade = std::string("检测到") + kind.label + "配置文件需要升级，正在升级... >>> ";
        Json m = Json::object();
        m["default"] = ToJson(entry);
        Err err;
        auto text = JsonEncodeIndent(m, 4);
        if (!text.ok()) err = text.err();
        else err = common::WriteFileAtomic(path, *text, kind.mode);
        if (err) {
            logging::Debug(upgrade + "失败：", err);
            ThrowPanic(fail + err.Error());
        }
        logging::Debug(upgrade + "成功");
        out.emplace("default", std::move(entry));
        return out;
    }
    if (!j.is_object()) ThrowPanic(fail + std::string("expected a JSON object, got ") + JsonKindName(j));
    for (const auto& [k, v] : j.items()) {
        Rec entry;
        if (auto e = FromJson(v, entry, k)) {
            // The file stays as it is; say clearly what is wrong with it.
            logging::Error(fail + e.Error() + " (" + path + " left unchanged)");
            ThrowPanic(fail + e.Error());
        }
        out.emplace(k, std::move(entry));
    }
    return out;
}

// ---- cached connections ----

using SteadyNs = int64_t;
constexpr SteadyNs kExpired = INT64_MIN;

std::atomic<int64_t> g_idle_ns{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

SteadyNs NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class C>
struct CacheEntry {
    std::shared_ptr<C> conn;
    std::atomic<SteadyNs> deadline;
};

// Marks a use: moves the deadline unless it has passed (a passed deadline is final, so an
// entry that is being closed is never handed out).
template <class C>
bool MarkUse(CacheEntry<C>& e) {
    const SteadyNs now = NowNs();
    SteadyNs d = e.deadline.load();
    for (;;) {
        if (d == kExpired || d <= now) return false;
        if (e.deadline.compare_exchange_weak(d, now + g_idle_ns.load())) return true;
    }
}

template <class C>
struct ConnCache {
    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<CacheEntry<C>>, std::less<>> entries;

    template <class Open>
    std::shared_ptr<C> Get(const std::string& name, const Open& open) {
        {
            std::shared_lock lk(mu);
            auto it = entries.find(name);
            if (it != entries.end() && MarkUse(*it->second)) return it->second->conn;
        }
        std::unique_lock lk(mu);
        auto it = entries.find(name);
        if (it != entries.end() && MarkUse(*it->second)) return it->second->conn;
        auto entry = std::make_shared<CacheEntry<C>>();
        entry->conn = open();
        entry->deadline.store(NowNs() + g_idle_ns.load());
        entries[name] = entry;  // replaces an expired entry; its watcher closes it
        Watch(name, entry);
        return entry->conn;
    }

    void Watch(const std::string& name, const std::shared_ptr<CacheEntry<C>>& entry) {
        core::RecoveryGo([this, name, entry] {
            for (;;) {
                SteadyNs d = entry->deadline.load();
                const SteadyNs now = NowNs();
                if (d > now) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(d - now));
                    continue;
                }
                if (entry->deadline.compare_exchange_strong(d, kExpired)) break;
            }
            {
                std::unique_lock lk(mu);
                auto it = entries.find(name);
                if (it != entries.end() && it->second == entry) entries.erase(it);
            }
            entry->conn->Close();
        });
    }
};

// Never destroyed: watcher tasks may still look at them while the process ends.
ConnCache<db::MySql>& MySqlCache() {
    static auto* cache = new ConnCache<db::MySql>();
    return *cache;
}

ConnCache<db::Sqlite>& SqliteCache() {
    static auto* cache = new ConnCache<db::Sqlite>();
    return *cache;
}

// Runs fn on a connection of its own, closed afterwards whatever fn does.
template <class C, class F>
Result<Json> RunAndClose(Result<std::shared_ptr<C>> conn, const F& fn) {
    if (!conn.ok()) return conn.err();
    struct Closer {
        C& c;
        ~Closer() { c.Close(); }
    } closer{**conn};
    return fn(**conn);
}

}  // namespace

db::MySqlConfig GetMySqlConfig(std::string_view name) {
    const std::string path = common::AbsPath("./config/mysql.json");
    if (!common::PathExists(path)) ThrowPanic("MySQL数据库配置 " + std::string(name) + " 不存在");
    auto data = ReadFileBytes(path);
    if (!data.ok()) ThrowPanic("MySQL数据库配置 " + std::string(name) + " 失败：" + data.err().Error());
    // mysql.json holds the database password: an upgraded file stays private.
    auto map = LoadConfigMap<db::MySqlConfig>(path, *data, FileKind{"MySQL", 0600}, name);
    const std::string key = TrimName(name);
    auto it = map.find(key);
    if (it == map.end()) ThrowPanic("MySQL数据库配置 " + key + " 不存在");
    const auto& r = it->second;
    return r;
}

bool IsOlderMySqlConfigForm(const Json& file) { return file.is_object() && IsBareEntry<db::MySqlConfig>(file); }

std::pair<std::string, std::string> GetSqliteConfig(std::string_view name) {
    const std::string path = common::AbsPath("./config/sqlite.json");
    auto data = ReadFileBytes(path);
    if (!data.ok()) ThrowPanic("SQLITE数据库配置 " + std::string(name) + " 不存在");
    auto map = LoadConfigMap<SqliteConf>(path, *data, FileKind{"SQLITE", 0644}, name);
    const std::string key = TrimName(name);
    auto it = map.find(key);
    if (it == map.end()) ThrowPanic("SQLITE数据库配置 " + key + " 不存在");
    return {common::AbsPath(it->second.DbFile), it->second.PreFix};
}

db::Query M(std::string_view table, std::string_view name) {
    const std::string key = TrimName(name);
    auto conn = MySqlCache().Get(key, [&] {
        auto r = db::NewMySql(GetMySqlConfig(name));
        if (!r.ok()) ThrowPanic(r.err().Error());
        return *r;
    });
    db::Query q(conn);
    q.Table(table);
    return q;
}

db::Query S(std::string_view table, std::string_view name) {
    const std::string key = TrimName(name);
    auto conn = SqliteCache().Get(key, [&] {
        auto [file, prefix] = GetSqliteConfig(name);
        auto r = db::NewSqlite(file, prefix);
        if (!r.ok()) ThrowPanic(r.err().Error());
        return *r;
    });
    db::Query q(conn);
    q.Table(table);
    return q;
}

Result<Json> MySqlWithClose(const MySqlCallback& fn, std::string_view name) {
    return RunAndClose(db::NewMySql(GetMySqlConfig(name)), fn);
}

Result<Json> SqliteWithClose(const SqliteCallback& fn, std::string_view name) {
    auto [file, prefix] = GetSqliteConfig(name);
    return RunAndClose(db::NewSqlite(file, prefix), fn);
}

void SetConnIdleTimeoutForTest(std::chrono::milliseconds idle) {
    g_idle_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
}

}  // namespace pl::pub
