/*
 * Keeps the panel's menus and API rights in SQLite and decides by role what a user may see, call
 * and change. Init must run first: it writes the built-in lists into their tables, creates the
 * role tables and gives the token check its user lookup. A user reaches menus and nodes through
 * pl_user_role and then pl_role_menu or pl_role_node. Reads treat a uid of 1 or below as
 * unrestricted, while changes demand a uid of exactly 1 or, for name and password, the user's own.
 * In the list and permission methods a failed read gives an empty list or a refusal.
 */
#include "public/access/access.h"

#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"

namespace pl::access {
namespace {

// The panel's menu; the last row is the counter of the greatest id in use.
constexpr std::string_view kMenuList = R"([
    {"id": 1, "name": "首页概览", "uri": "/dashboard", "child": []},
    {"id": 2, "name": "网站列表", "uri": "/site", "child": []},
    {"id": 3, "name": "拦截日志", "uri": "/attack", "child": []},
    {"id": 4, "name": "黑白名单", "uri": "/rule", "child": []},
    {"id": 5, "name": "地区限制", "uri": "/area", "child": []},
    {"id": 6, "name": "人机验证", "uri": "/recaptcha", "child": []},
    {"id": 7, "name": "全局规则", "uri": "/global", "child": []},
    {"id": 8, "name": "操作日志", "uri": "/logs", "child": []},
    {"id": 9, "name": "设置", "uri": "/config", "child": []},
    {"id": 10, "name": "退出", "uri": "/logout", "child": []},
    {"id": 10, "name": "最大ID", "uri": "", "child": []}
])";

// API rights by module; the last module is the counter of the greatest id in use.
constexpr std::string_view kNodeList = R"([
    {"id": 1, "name": "攻击报表", "module": "report",
     "read": [{"id": 2, "name": "获取拦截日志", "uri": "/report/attack_report_log"}],
     "write": [{"id": 3, "name": "解封IP", "uri": "/report/unset_ip"},
               {"id": 4, "name": "解封所有IP", "uri": "/report/unset_all_ip"}]},
    {"id": 5, "name": "授权", "module": "auth", "read": [],
     "write": [{"id": 7, "name": "绑定Palisor账号", "uri": "/auth/login"},
               {"id": 8, "name": "解绑Palisor账号", "uri": "/auth/logout"},
               {"id": 11, "name": "提交NPS问卷", "uri": "/auth/submit_nps"}]},
    {"id": 13, "name": "最大ID", "module": "max_id", "read": [], "write": []}
])";

// sort and status belong to the installation, not to the built-in list, so Menu::init reads them
// back before it rewrites the rows. IF NOT EXISTS leaves a table already present unchanged, so a
// column added here would not reach it.
constexpr std::string_view kCreateMenu =
    "CREATE TABLE IF NOT EXISTS `pl_menu` ("
    "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`pid` integer NOT NULL DEFAULT 0, "
    "`name` text NOT NULL DEFAULT '', "
    "`uri` text NOT NULL DEFAULT '', "
    "`sort` integer NOT NULL DEFAULT 0, "
    "`status` integer NOT NULL DEFAULT 1)";

// type is 0 for a module, 1 for a read right and 2 for a write right; pid is 0 for a module and
// the module's id for a right.
constexpr std::string_view kCreateAccessNode =
    "CREATE TABLE IF NOT EXISTS `pl_access_node` ("
    "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`pid` integer NOT NULL DEFAULT 0, "
    "`type` integer NOT NULL DEFAULT 0, "
    "`name` text NOT NULL DEFAULT '', "
    "`uri` text NOT NULL DEFAULT '')";

// The role tables: a role grants its nodes and menus to its users.
constexpr std::string_view kCreateRoleTables[] = {
    "CREATE TABLE IF NOT EXISTS `pl_role` ("
    "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`name` text NOT NULL DEFAULT '', "
    "`create_time` integer NOT NULL DEFAULT (strftime('%s')))",
    "CREATE TABLE IF NOT EXISTS `pl_user_role` ("
    "`uid` integer NOT NULL DEFAULT 0, "
    "`role_id` integer NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS `userRole_uid_roleId` ON `pl_user_role` (`uid`, `role_id`)",
    "CREATE TABLE IF NOT EXISTS `pl_role_node` ("
    "`role_id` integer NOT NULL DEFAULT 0, "
    "`node_id` integer NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS `roleNode_roleId_nodeId` ON `pl_role_node` (`role_id`, `node_id`)",
    "CREATE INDEX IF NOT EXISTS `roleNode_nodeId` ON `pl_role_node` (`node_id`)",
    "CREATE TABLE IF NOT EXISTS `pl_role_menu` ("
    "`role_id` integer NOT NULL DEFAULT 0, "
    "`menu_id` integer NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS `roleMenu_roleId_menuId` ON `pl_role_menu` (`role_id`, `menu_id`)",
};

std::string MenuDevFile() { return common::AbsPath("./public/access/.menu.json"); }
std::string NodeDevFile() { return common::AbsPath("./public/access/.access-node.json"); }

// ASCII case does not matter, so "/API/x" matches as well. The length test keeps p[i] in range and
// turns away "/api", which has only four characters.
bool StartsWithApi(std::string_view p) {
    if (p.size() < 5) return false;
    static constexpr std::string_view kApi = "/api/";
    for (size_t i = 0; i < 5; ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kApi[i]) return false;
    }
    return true;
}

// "/api/" + the snake-case form of a module or right path (a leading "/" dropped first).
std::string ApiUri(std::string_view path) {
    // The prefix already ends in a slash, so one at the front of the path is not wanted.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return "/api/" + common::SnakeCase(path);
}

// Writes the list into the developer file when it exists (ids were filled in).
template <class T>
void WriteDevFile(const std::string& file, const std::vector<T>& list) {
    // Failures do not reach the caller: a list that cannot be encoded is dropped silently and a
    // failed write is only logged. The ids in memory are used either way.
    if (!common::PathExists(file)) return;
    auto text = JsonEncodeIndent(ToJson(list), 4);
    if (!text.ok()) return;
    if (auto e = common::WriteFileAtomic(file, *text, 0644)) logging::Info("写入菜单文件失败：", e);
}

// Runs fn on a private connection inside one transaction; any error rolls back.
Err InTransaction(const std::function<Err(db::Sqlite&)>& fn) {
    // fn has to work through the connection it is given; statements sent over another one would
    // not be undone by the rollback.
    auto r = pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return e;
        if (auto e = fn(conn)) {
            (void)conn.Rollback();
            return e;
        }
        // In SQLite a commit can fail and leave the transaction open, for instance while another
        // connection holds a lock, so this case is rolled back too.
        if (auto e = conn.Commit()) {
            (void)conn.Rollback();
            return e;
        }
        return Json(nullptr);
    });
    return r.err();
}

// A failure thrown by the database layer (a missing configuration) as an error.
template <class F>
auto Guarded(F&& fn) -> decltype(fn()) {
    // The result has the type that fn returns, so fn must return Err or something an Err converts
    // to, such as a Result. Errors returned by fn pass through unchanged; only exceptions are
    // turned into one.
    try {
        return fn();
    } catch (const std::exception& e) {
        return Err(e.what());
    } catch (...) {
        return Err("unknown failure");
    }
}

// Placeholders(3) gives "(?, ?, ?)": the first mark goes in without a comma, the others with one.
std::string Placeholders(size_t n) {
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s + ")";
}

// The ids granted to a user through the role tables; nothing on a failing read.
std::optional<std::set<int64_t>> GrantedIds(std::string_view link_table, std::string_view column, int64_t uid) {
    // Table and column names cannot be bound in SQL, so they are spliced in; callers pass literals
    // without the prefix, and the uid is bound. The WHERE on r.uid drops rows that the LEFT JOIN
    // left unmatched, so only links of the user's own roles remain. An empty set means nothing is
    // granted, while no set at all means the read failed.
    auto q = pub::S(link_table);
    const std::string sql = "SELECT DISTINCT m.`" + std::string(column) + "` AS id FROM `" + q.PreFix +
                            std::string(link_table) + "` m LEFT JOIN `" + q.PreFix +
                            "user_role` r ON r.`role_id` = m.`role_id` WHERE r.`uid` = ?";
    auto rows = q.RawQuery(sql, uid);
    if (!rows.ok()) return std::nullopt;
    std::set<int64_t> ids;
    for (const auto& row : *rows) ids.insert(pub::InterfaceToInt64(row.value("id", Json())));
    return ids;
}

// A column missing from the row reaches the converter as JSON null.
int64_t Int(const Json& row, const char* key) { return pub::InterfaceToInt64(row.value(key, Json())); }
std::string Text(const Json& row, const char* key) { return pub::InterfaceToString(row.value(key, Json())); }

// The match on 1 is exact: a uid of 0 or below is refused here, although the list methods treat it
// like uid 1.
Err ManageOthers(int64_t actor) { return actor == 1 ? Err() : Err(std::string(kNoRightText)); }
// Actor 5 may change user 5 but not user 6, and actor 1 may change anyone. The test actor > 1
// keeps actor 0 from passing as its own target.
Err ManageUser(int64_t actor, int64_t target) {
    return actor == 1 || (actor > 1 && actor == target) ? Err() : Err(std::string(kNoRightText));
}

}  // namespace

// Only this text follows the language. IsAllowed compares its error with kNoRightText itself, so
// that constant must not vary.
std::string DeniedText() { return core::Language() == "EN" ? "Permission denied" : std::string(kNoRightText); }

// The literal is parsed anew on each call, so init can fill ids into a copy of its own. A list
// that does not fit MenuItem panics, since the text is part of the program and no caller could
// mend it.
std::vector<MenuItem> BuiltinMenus() {
    std::vector<MenuItem> list;
    if (auto e = FromJson(JsonDecode(kMenuList).value(), list)) ThrowPanic(e.Error());
    return list;
}

std::vector<Node> BuiltinNodes() {
    std::vector<Node> list;
    if (auto e = FromJson(JsonDecode(kNodeList).value(), list)) ThrowPanic(e.Error());
    return list;
}

// ---- Menu ----

Err Menu::init() {
    // The last row is the id counter and has to be at least as great as each id in the list. A
    // menu written with id 0 gets the next number: with the counter at 10 it becomes 11, and 11
    // goes back into the last row. Roles refer to menus by id, so a number once given has to be
    // copied into the literal; otherwise another entry without an id, placed ahead of it, would
    // take 11.
    auto list = BuiltinMenus();
    if (list.empty()) return Err("菜单列表为空");
    int64_t c = list.back().id;
    const int64_t before = c;
    struct Row {
        int64_t id, pid;
        std::string name, uri;
    };
    std::vector<Row> rows;
    // A menu gets its id before its children are visited, because they store it as their pid.
    // Parents therefore come before their children in rows.
    std::function<void(MenuItem&, int64_t)> walk = [&](MenuItem& m, int64_t pid) {
        if (m.id == 0) m.id = ++c;
        rows.push_back({m.id, pid, m.name, m.uri});
        for (auto& ch : m.child) walk(ch, m.id);
    };
    // Stops one short of the end, so the counter row is not stored as a menu.
    for (size_t i = 0; i + 1 < list.size(); ++i) walk(list[i], 0);
    list.back().id = c;
    // When every id was already set, c still equals before and the developer file is left alone.
    if (c != before) WriteDevFile(MenuDevFile(), list);

    Err err = Guarded([&] {
        return InTransaction([&](db::Sqlite& conn) -> Err {
            if (auto r = conn.Exec(kCreateMenu); !r.ok()) return r.err();
            // REPLACE deletes the old row and inserts a new one, so sort and status would be lost
            // without this read. A menu stored with sort 5 and status 0 is written back with 5 and
            // 0; an id seen for the first time gets 0 and 1.
            auto existing = conn.Query("SELECT `id`, `pid`, `sort`, `status` FROM `pl_menu`");
            if (!existing.ok()) return existing.err();
            std::unordered_map<int64_t, std::pair<int64_t, int64_t>> kept;  // id -> (sort, status)
            for (const auto& row : *existing) kept[Int(row, "id")] = {Int(row, "sort"), Int(row, "status")};
            // Without rows the statement would end at VALUES, which SQLite rejects. The table is
            // still created and committed.
            if (rows.empty()) return {};
            std::string sql = "REPLACE INTO `pl_menu` (`id`, `pid`, `name`, `uri`, `sort`, `status`) VALUES ";
            db::Args args;
            for (size_t i = 0; i < rows.size(); ++i) {
                const auto& r = rows[i];
                auto it = kept.find(r.id);
                // The six marks must match the six values added next, in the column order of the
                // statement. Ten menus make 60 bound values; SQLite limits how many one statement
                // may carry.
                sql += (i ? ", " : "") + Placeholders(6);
                args.insert(args.end(), {Json(r.id), Json(r.pid), Json(r.name), Json(r.uri),
                                         Json(it == kept.end() ? 0 : it->second.first),
                                         Json(it == kept.end() ? 1 : it->second.second)});
            }
            return conn.Exec(sql, false, args).err();
        });
    });
    if (err) logging::Info("更新菜单数据库失败：", err);
    return err;
}

std::vector<MenuItemForUser> Menu::List(int64_t uid) const {
    std::vector<MenuItemForUser> out;
    auto rows = Guarded([&]() -> Result<Json> {
        return pub::S("menu")
            .Field({"id", "pid", "name", "uri", "sort", "status"})
            .Order("sort", "desc")
            .Order("id", "asc")
            .Select();
    });
    if (!rows.ok()) {
        logging::Info("获取菜单列表失败：", rows.err());
        return out;
    }
    std::optional<std::set<int64_t>> granted;
    if (uid > 1) {
        granted = Guarded([&]() -> Result<std::optional<std::set<int64_t>>> { return GrantedIds("role_menu", "menu_id", uid); })
                      .value();
        if (!granted) return out;
        // A granted id 0 stands for every menu. From here on an empty optional means no
        // restriction, the opposite of the line above; uid 1 and below arrive in that state as
        // well.
        if (granted->count(0)) granted.reset();
    }
    std::vector<MenuItemForUser> items;
    for (const auto& row : *rows) {
        MenuItemForUser m;
        m.id = Int(row, "id");
        m.pid = Int(row, "pid");
        m.name = Text(row, "name");
        m.uri = Text(row, "uri");
        m.sort = Int(row, "sort");
        m.status = Int(row, "status");
        if (uid > 1) {
            // A menu with another status is hidden from users above uid 1 but still listed for uid
            // 1.
            if (m.status != 1) continue;
            // A grant covers a menu and its direct children: with 3 granted, a row with pid 3
            // passes, but the children of that row need a grant for themselves or for it. A top
            // row has pid 0, which cannot be in the set here, so it passes by its own id alone.
            if (granted && !granted->count(m.id) && !granted->count(m.pid)) continue;
        }
        items.push_back(std::move(m));
    }
    // Children under their parents in query order; rows whose parent is not here are left out.
    std::map<int64_t, std::vector<size_t>> by_parent;
    // The map holds positions in items, so items must not change from here on.
    for (size_t i = 0; i < items.size(); ++i) by_parent[items[i].pid].push_back(i);
    std::set<int64_t> placed;
    // Copies one row and adds its children by recursion. An id is marked before its children are
    // built, so it cannot appear again beneath itself. The test for id 0 keeps such a row from
    // taking the top rows, whose pid is 0, as its children.
    std::function<MenuItemForUser(size_t)> build = [&](size_t i) {
        MenuItemForUser m = items[i];
        placed.insert(m.id);
        if (auto it = by_parent.find(m.id); it != by_parent.end() && m.id != 0)
            for (size_t k : it->second)
                if (!placed.count(items[k].id)) m.child.push_back(build(k));
        return m;
    };
    // Output starts from pid 0 only. If 12 is granted but its parent 3 is not, 12 waits under a
    // parent that is never built and does not appear.
    if (auto top = by_parent.find(0); top != by_parent.end())
        for (size_t i : top->second) out.push_back(build(i));
    return out;
}

// ---- Rbac ----

Err Rbac::init() {
    auto list = BuiltinNodes();
    if (list.empty()) return Err("权限节点列表为空");
    // The last entry is the id counter, as in Menu::init. Modules and rights draw on the same
    // counter because they share one table and its primary key: with the counter at 13, a module
    // without an id gets 14 and its first right without one gets 15.
    int64_t c = list.back().id;
    const int64_t before = c;
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        Node& n = list[i];
        if (n.id == 0) n.id = ++c;
        // Either list may be absent from a module; read rights are numbered before write rights.
        for (auto* rights : {&n.read, &n.write})
            if (*rights)
                for (auto& r : **rights)
                    if (r.id == 0) r.id = ++c;
    }
    list.back().id = c;
    if (c != before) WriteDevFile(NodeDevFile(), list);

    Err err = Guarded([&] {
        return InTransaction([&](db::Sqlite& conn) -> Err {
            // SQLite runs CREATE TABLE inside the transaction too, so a failure further on leaves
            // neither new tables nor half of the rows.
            if (auto r = conn.Exec(kCreateAccessNode); !r.ok()) return r.err();
            for (auto ddl : kCreateRoleTables)
                if (auto r = conn.Exec(ddl); !r.ok()) return r.err();
            std::string sql = "REPLACE INTO `pl_access_node` (`id`, `pid`, `type`, `name`, `uri`) VALUES ";
            db::Args args;
            size_t n_rows = 0;
            // Module 1 becomes the row (1, 0, 0), its read right 2 becomes (2, 1, 1) and its write
            // right 3 becomes (3, 1, 2), read as id, pid and type. n_rows puts a comma before
            // every row but the first.
            auto add = [&](int64_t id, int64_t pid, int64_t type, const std::string& name, const std::string& uri) {
                sql += (n_rows++ ? ", " : "") + Placeholders(5);
                args.insert(args.end(), {Json(id), Json(pid), Json(type), Json(name), Json(uri)});
            };
            for (size_t i = 0; i + 1 < list.size(); ++i) {
                const Node& n = list[i];
                add(n.id, 0, 0, n.name, ApiUri(n.module));
                if (n.read)
                    for (const auto& r : *n.read) add(r.id, n.id, 1, r.name, ApiUri(r.uri));
                if (n.write)
                    for (const auto& r : *n.write) add(r.id, n.id, 2, r.name, ApiUri(r.uri));
            }
            if (n_rows == 0) return {};
            // Nothing is carried over as in Menu::init: for the listed ids each start overwrites
            // parent, type, name and address with the built-in values.
            return conn.Exec(sql, false, args).err();
        });
    });
    if (err) logging::Info("更新权限节点数据库失败：", err);
    return err;
}

bool Rbac::IsAllowed(int64_t uid, std::string_view path_in) const {
    const std::string trimmed = common::TrimSpace(path_in);
    // These cases pass without touching the database: a path outside "/api/", and a uid of 1 or
    // below.
    if (trimmed.size() < 5 || !StartsWithApi(trimmed) || uid <= 1) return true;
    // The path goes through the same SnakeCase step as the addresses stored by ApiUri, since the
    // two are compared as text.
    const std::string like = common::SnakeCase(trimmed) + "%";
    // The first read asks whether a node matches at all, the second whether one of the user's
    // roles holds a matching node. An empty Err means allowed. A failed read or an exception is an
    // error too, so the answer is then a refusal.
    Err err = Guarded([&]() -> Err {
        auto q = pub::S("access_node");
        const std::string p = q.PreFix;
        auto covered = q.RawQuery("SELECT 1 AS x FROM `" + p + "access_node` WHERE `uri` LIKE ? LIMIT 1", like);
        if (!covered.ok()) return covered.err();
        if (covered->empty()) return {};  // no node covers the path: open to every user
        auto granted = q.RawQuery("SELECT 1 AS x FROM `" + p + "access_node` a LEFT JOIN `" + p +
                                      "role_node` b ON a.`id` = b.`node_id` LEFT JOIN `" + p +
                                      "user_role` c ON c.`role_id` = b.`role_id` WHERE c.`uid` = ? AND a.`uri` LIKE ? "
                                      "LIMIT 1",
                                  uid, like);
        if (!granted.ok()) return granted.err();
        return granted->empty() ? Err(std::string(kNoRightText)) : Err();
    });
    // kNoRightText marks an ordinary refusal, which is not logged; another text means that the
    // database failed.
    if (err && err.Error() != kNoRightText) logging::Info("查询权限节点失败：", err);
    return !err;
}

std::vector<Node> Rbac::List(int64_t uid) const {
    std::vector<Node> out;
    auto rows = Guarded([&]() -> Result<Json> {
        return pub::S("access_node").Field({"id", "pid", "name", "type", "uri"}).Order("id", "asc").Select();
    });
    if (!rows.ok()) {
        logging::Info("获取权限列表失败：", rows.err());
        return out;
    }
    std::optional<std::set<int64_t>> granted;
    if (uid > 1) {
        granted = Guarded([&]() -> Result<std::optional<std::set<int64_t>>> { return GrantedIds("role_node", "node_id", uid); })
                      .value();
        if (!granted) return out;
        // As in Menu::List, a granted 0 lifts the filter for this listing.
        if (granted->count(0)) granted.reset();
    }
    // Maps a module's id to its position in out. Positions stay valid while out grows; pointers to
    // its elements would not.
    std::map<int64_t, size_t> module_at;
    std::vector<Json> rights;
    for (const auto& row : *rows) {
        const int64_t id = Int(row, "id"), pid = Int(row, "pid");
        // A grant for a module shows its rights as well, through their pid.
        if (granted && !granted->count(id) && !granted->count(pid)) continue;
        if (pid == 0) {
            Node n;
            n.id = id;
            n.name = Text(row, "name");
            module_at[id] = out.size();
            out.push_back(std::move(n));
        } else {
            // Rights wait until every module has its place, because a right may have a smaller id
            // than its module.
            rights.push_back(row);
        }
    }
    for (const auto& row : rights) {
        auto it = module_at.find(Int(row, "pid"));
        // A right whose module was filtered out is dropped, so a grant for the right alone does
        // not show up in this list.
        if (it == module_at.end()) continue;
        const int64_t type = Int(row, "type");
        if (type != 1 && type != 2) continue;
        auto& list = type == 1 ? out[it->second].read : out[it->second].write;
        // An absent list is created when its first right arrives.
        if (!list) list.emplace();
        // The address is left empty, so the caller gets only id and name.
        list->push_back(NodeItem{Int(row, "id"), Text(row, "name"), ""});
    }
    return out;
}

std::vector<UserItem> Rbac::UserList(int64_t uid) const {
    std::vector<UserItem> out;
    auto rows = Guarded([&]() -> Result<Json> {
        auto q = pub::S("users").Field({"id", "username", "create_time", "pwd_update_time"});
        // A user above uid 1 gets only their own row.
        if (uid > 1) q.Where("id", uid);
        return q.Order("id", "asc").Select();
    });
    if (!rows.ok()) {
        logging::Info("获取用户列表失败: ", rows.err());
        return out;
    }
    for (const auto& row : *rows)
        out.push_back(UserItem{Int(row, "id"), Text(row, "username"), Int(row, "create_time"), Int(row, "pwd_update_time")});
    return out;
}

Err Rbac::UpdateUser(int64_t actor, const UserItem& item) const {
    if (item.id <= 0) return Err("缺少UID");
    if (auto e = ManageUser(actor, item.id)) return e;
    const std::string name = common::TrimSpace(item.username);
    if (name.empty()) return Err("用户名不能为空");
    return Guarded([&]() -> Err {
        // One name, one user: the login looks users up by name.
        auto taken = pub::S("users").Where("username", name).Where("id <> ?", item.id).Count(true);
        // The count leaves out the user's own row, so saving an unchanged name is not taken for a
        // duplicate.
        if (!taken.ok()) return taken.err();
        if (*taken > 0) return Err("用户名已存在");
        Json row = Json::object();
        row["username"] = name;
        // A create_time of 0 or less leaves the stored one as it is.
        if (item.create_time > 0) row["create_time"] = item.create_time;
        auto n = pub::S("users").Where("id", item.id).Update(row);
        if (!n.ok()) return n.err();
        // SQLite counts matched rows even when no value changes, so 0 means that the id does not
        // exist.
        if (*n == 0) return Err("用户不存在");
        return {};
    });
}

Err Rbac::UpdatePassword(int64_t actor, const UserSecretItem& item) const {
    if (item.id <= 0) return Err("缺少UID");
    if (auto e = ManageUser(actor, item.id)) return e;
    // The trimmed text is what gets checked and hashed, so blanks at either end are not part of
    // the password.
    const std::string password = common::TrimSpace(item.password);
    if (password.empty()) return Err("密码不能为空");
    if (!pub::IsComplexPassword(password)) return Err("密码强度不够，请保证密码长度大于8位、包含大小写字母、特殊字符");
    return Guarded([&]() -> Err {
        // The stored salt is kept and goes into the new hash, and the old change time is needed to
        // work out the new one.
        auto user = pub::S("users").Field({"salt", "pwd_update_time"}).Where("id", item.id).Find();
        if (!user.ok()) return user.err();
        if (user->is_null()) return Err("用户不存在");
        Json row = Json::object();
        row["md5_passwd"] = pub::StringMd5WithSalt(password, Text(*user, "salt"));
        row["pwd_update_time"] = jwt::PasswordChangeTime(Int(*user, "pwd_update_time"));
        // ForgetUser runs after this update even when it failed; the error is returned only then.
        auto n = pub::S("users").Where("id", item.id).Update(row);
        // The user's earlier tokens end now, the changer's own too.
        jwt::ForgetUser(item.id);
        return n.err();
    });
}

Err Rbac::RemoveUser(int64_t actor, const std::vector<int64_t>& uids) const {
    if (auto e = ManageOthers(actor)) return e;
    if (uids.empty()) return {};
    // The whole list is checked before anything is deleted: {4, 1} is refused and user 4 stays.
    for (int64_t id : uids)
        if (id == 1) return Err("不能删除超级管理员");
    Json ids = Json::array();
    for (int64_t id : uids) ids.push_back(id);
    return Guarded([&] {
        // Users and their log rows go together: if the second delete fails, the first is rolled
        // back.
        Err e = InTransaction([&](db::Sqlite& conn) -> Err {
            if (auto r = conn.NewQuery().Table("users").WhereIn("id", ids).Delete(); !r.ok()) return r.err();
            return conn.NewQuery().Table("logs").WhereIn("uid", ids).Delete().err();
        });
        if (e) logging::Info("删除用户失败：", e);
        // Comes after the transaction has ended, and after a failed one too.
        for (int64_t id : uids) jwt::ForgetUser(id);
        return e;
    });
}

std::vector<RoleItem> Rbac::RoleList(int64_t uid) const {
    std::vector<RoleItem> out;
    // A user above uid 1 gets an empty list, not an error.
    if (uid > 1) return out;
    auto rows = Guarded([&]() -> Result<Json> {
        return pub::S("role").Field({"id", "name", "create_time"}).Order("id", "asc").Select();
    });
    if (!rows.ok()) {
        logging::Info("获取用户组列表失败: ", rows.err());
        return out;
    }
    for (const auto& row : *rows) out.push_back(RoleItem{Int(row, "id"), Text(row, "name"), Int(row, "create_time")});
    return out;
}

Err Rbac::UpdateRole(int64_t actor, const RoleItem& item) const {
    if (auto e = ManageOthers(actor)) return e;
    // No row can match an id of 0 or below, so it gets the same answer as an unknown role.
    if (item.id <= 0) return Err("用户组不存在");
    return Guarded([&]() -> Err {
        Json row = Json::object();
        row["name"] = item.name;
        if (item.create_time > 0) row["create_time"] = item.create_time;
        auto n = pub::S("role").Where("id", item.id).Update(row);
        if (!n.ok()) return n.err();
        if (*n == 0) return Err("用户组不存在");
        return {};
    });
}

Err Rbac::RemoveRole(int64_t actor, const std::vector<int64_t>& role_ids) const {
    if (auto e = ManageOthers(actor)) return e;
    if (role_ids.empty()) return {};
    Json ids = Json::array();
    for (int64_t id : role_ids) ids.push_back(id);
    return Guarded([&] {
        // The three deletes share one transaction, so an error in a later one brings the earlier
        // rows back.
        return InTransaction([&](db::Sqlite& conn) -> Err {
            if (auto r = conn.NewQuery().Table("role").WhereIn("id", ids).Delete(); !r.ok()) return r.err();
            if (auto r = conn.NewQuery().Table("role_node").WhereIn("role_id", ids).Delete(); !r.ok()) return r.err();
            return conn.NewQuery().Table("user_role").WhereIn("role_id", ids).Delete().err();
        });
    });
}

Menu& GetMenu() {
    // Built on the first call, which C++ guarantees to happen once even with several threads, and
    // shared by all callers from then on.
    static Menu m;
    return m;
}

Rbac& GetRbac() {
    static Rbac r;
    return r;
}

namespace {
// The users table as the token check sees it.
Result<jwt::UserState> TokenUserState(int64_t uid) {
    // A missing user is a valid answer with exists set to false; only a failed read gives an
    // error, so the token check can tell the two apart.
    return Guarded([&]() -> Result<jwt::UserState> {
        auto row = pub::S("users").Field({"id", "pwd_update_time"}).Where("id", uid).Find();
        if (!row.ok()) return row.err();
        jwt::UserState state;
        state.exists = !row->is_null();
        if (state.exists) state.pwd_update_time = Int(*row, "pwd_update_time");
        return state;
    });
}
}  // namespace

// A failure in one part is logged and does not stop the next, so the user lookup is set in any
// case. Menu::List also depends on the second step, because Rbac::init creates the role tables it
// reads for users above uid 1.
void Init() {
    if (auto e = GetMenu().init()) logging::Info("初始化菜单资产失败：", e);
    if (auto e = GetRbac().init()) logging::Info("初始化权限节点失败：", e);
    jwt::SetUserLookup(TokenUserState);
}

}  // namespace pl::access
