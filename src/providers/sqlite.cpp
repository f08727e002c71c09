/*
 * Builds the console's SQLite tables and indexes at start, on one connection. CreateDatabases
 * walks a fixed list of steps, and each step passes that connection to a creator; the first error
 * ends the walk, keeps what is done so far and is returned. Some creators hold their SQL here,
 * several of them through a shared table-and-index helper, while others run scripts embedded in
 * the program. The list runs again at the next start, so the steps have to bear repetition: tables
 * and indexes use IF NOT EXISTS, and added columns may fail unnoticed.
 */
#include "providers/sqlite.h"

#include <functional>
#include <string>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/scripts.h"
#include "public/database.h"

namespace pl::providers {
namespace {

// Script names are appended straight to this text, so the closing slash has to stay.
constexpr std::string_view kFolder = "sqlite_scripts/";

// The log texts of a creator that makes one table and one index.
struct TableTexts {
    // The two failure texts are logged together with the error, the other four on their own.
    const char* start;
    const char* table_failed;
    const char* table_done;
    const char* index_start;
    const char* index_failed;
    const char* index_done;
};

// The table comes first because the index refers to it; if the table statement fails, the index is
// not tried. An error is logged here with the text of its half and again by CreateDatabases with
// the text of the step, so one failure leaves two lines in the log.
Err CreateTableAndIndex(db::Sqlite& conn, const TableTexts& t, std::string_view table_sql, std::string_view index_sql) {
    logging::Debug(t.start);
    if (auto r = conn.Exec(table_sql); !r.ok()) {
        logging::Error(t.table_failed, r.err());
        return r.err();
    }
    logging::Debug(t.table_done);
    logging::Debug(t.index_start);
    if (auto r = conn.Exec(index_sql); !r.ok()) {
        logging::Error(t.index_failed, r.err());
        return r.err();
    }
    logging::Debug(t.index_done);
    return {};
}

}  // namespace

// Takes the bare file name and adds the folder itself: "create_table_logs.sql" becomes
// "sqlite_scripts/create_table_logs.sql".
Err sqliteProvider::executeScript(db::Sqlite& conn, std::string_view name) {
    return ExecEmbeddedScript(conn, std::string(kFolder) + std::string(name));
}

// The scripts that createTableLogs and createCustomizeTables run by name are in the same folder,
// so they run a second time here. A script that cannot be run twice would make this step fail.
Err sqliteProvider::runScripts(db::Sqlite& conn) {
    return RunEmbeddedFolder(kFolder, [&](std::string_view name) { return executeScript(conn, name); });
}

Err sqliteProvider::createTableLogs(db::Sqlite& conn) {
    logging::Debug("正在创建操作日志表...");
    if (auto e = executeScript(conn, "create_table_logs.sql")) {
        logging::Error("创建操作日志表失败：", e);
        return e;
    }
    logging::Debug("创建日志操作表成功");
    return {};
}

Err sqliteProvider::createTableUsers(db::Sqlite& conn) {
    // strftime('%s') without a time argument gives the current Unix seconds as text, which the
    // integer column stores as a number; SQLite accepts an expression as a default only in
    // parentheses. IF NOT EXISTS leaves a table already present as it is, so a column added to
    // this text also needs an ALTER, as in createTableCCIpLog.
    return CreateTableAndIndex(
        conn,
        {"正在创建用户表...", "创建用户表失败：", "创建用户表成功", "正在用户表索引...", "创建用户表索引失败：",
         "创建用户表索引成功"},
        "CREATE TABLE IF NOT EXISTS `pl_users` ("
        "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "`username` text NOT NULL DEFAULT 'admin', "
        "`salt` text NOT NULL DEFAULT '', "
        "`md5_passwd` text NOT NULL DEFAULT '', "
        "`create_time` integer NOT NULL DEFAULT (strftime('%s')), "
        "`pwd_update_time` integer NOT NULL DEFAULT (strftime('%s')))",
        "CREATE INDEX IF NOT EXISTS `users_userName_salt_md5Passwd` ON `pl_users` (`username`, `salt`, `md5_passwd`)");
}

Err sqliteProvider::createExclusiveConfig(db::Sqlite& conn) {
    // The unique index refuses a second row with the same site and rule name. rule_name may be
    // NULL, and SQLite counts NULLs as different from each other, so such rows are not held apart.
    return CreateTableAndIndex(
        conn,
        {"正在创建网站专属规则记录表...", "创建网站专属规则记录表：", "创建网站专属规则记录表成功",
         "正在创建网站专属规则记录表...", "创建网站专属规则记录表索引失败：", "创建网站专属规则记录表索引成功"},
        "CREATE TABLE IF NOT EXISTS `pl_exclusive_config` ("
        "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "`site_id` integer NOT NULL DEFAULT 0, "
        "`status` integer NOT NULL DEFAULT 1, "
        "`rule_name` text DEFAULT '')",
        "CREATE UNIQUE INDEX IF NOT EXISTS `ExclusiveConfig_siteId_ruleName` ON `pl_exclusive_config` (`site_id`, "
        "`rule_name`)");
}

Err sqliteProvider::createTableCCLog(db::Sqlite& conn) {
    // The column order of the index matters: it helps queries that fix status first, then
    // servername, then uri, with max_id last.
    return CreateTableAndIndex(
        conn,
        {"正在创建CC事件判定表...", "创建CC事件判定表：", "创建CC事件判定表成功", "正在创建CC事件判定表...",
         "创建CC事件判定表索引失败：", "创建CC事件判定表索引成功"},
        "CREATE TABLE IF NOT EXISTS `pl_cc_log` ("
        "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "`servername` text NOT NULL DEFAULT '', "
        "`uri` text NOT NULL DEFAULT '', "
        "`host` text NOT NULL DEFAULT '', "
        "`create_time` integer NOT NULL DEFAULT (strftime('%s')), "
        "`update_time` integer NOT NULL DEFAULT (strftime('%s')), "
        "`max_id` integer NOT NULL DEFAULT 0, "
        "`status` integer NOT NULL DEFAULT 1)",
        "CREATE INDEX IF NOT EXISTS `CCLog_status_servername_uri_maxId` ON `pl_cc_log` (`status`, `servername`, "
        "`uri`, `max_id`)");
}

// Follows the sequence of CreateTableAndIndex, with the two ALTER statements between table and
// index. The added create_time defaults to 0 because SQLite does not accept an expression as the
// default of a column added to a table with rows; in an upgraded table, rows without a time
// therefore hold 0, not the current time.
Err sqliteProvider::createTableCCIpLog(db::Sqlite& conn) {
    const TableTexts t{"正在创建CC事件ip表...", "创建CC事件ip表：", "创建CC事件ip表成功", "正在创建CC事件ip表...",
                       "创建CC事件ip表索引失败：", "创建CC事件ip表索引成功"};
    logging::Debug(t.start);
    if (auto r = conn.Exec("CREATE TABLE IF NOT EXISTS `pl_cc_ip_log` ("
                           "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                           "`cc_id` integer NOT NULL DEFAULT 0, "
                           "`request` integer NOT NULL DEFAULT 0, "
                           "`ip_type` integer NOT NULL DEFAULT 0, "
                           "`create_time` integer NOT NULL DEFAULT (strftime('%s')), "
                           "`ip` text NOT NULL DEFAULT '', "
                           "`country` text NOT NULL DEFAULT '', "
                           "`province` text NOT NULL DEFAULT '', "
                           "`city` text NOT NULL DEFAULT '')");
        !r.ok()) {
        logging::Error(t.table_failed, r.err());
        return r.err();
    }
    // Tables of older releases lack these columns; where they exist the statements fail harmlessly.
    (void)conn.Exec("ALTER TABLE 'pl_cc_ip_log' ADD 'ip_type' integer default 0");
    (void)conn.Exec("ALTER TABLE 'pl_cc_ip_log' ADD 'create_time' integer not null default 0");
    logging::Debug(t.table_done);
    logging::Debug(t.index_start);
    if (auto r = conn.Exec("CREATE INDEX IF NOT EXISTS `CCIpLog_ccId_ip` ON `pl_cc_ip_log` (`cc_id`, `ip`)"); !r.ok()) {
        logging::Error(t.index_failed, r.err());
        return r.err();
    }
    logging::Debug(t.index_done);
    return {};
}

Err sqliteProvider::createCustomizeTables(db::Sqlite& conn) {
    // A script error returns before the ALTER. The outcome of the ALTER is dropped, so the method
    // also succeeds when `src` is already there.
    if (auto e = executeScript(conn, "create_table_customize.sql")) return e;
    // Tables of older releases lack the origin column.
    (void)conn.Exec("alter table `pl_customize_rules` add column `src` integer not null default 0");
    return {};
}

Err sqliteProvider::createRegionFreeTables(db::Sqlite& conn) {
    // Neither failure is logged here; the error goes up and CreateDatabases writes it with the
    // text of the step.
    if (auto r = conn.Exec("CREATE TABLE IF NOT EXISTS `pl_region_free` ("
                           "`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                           "`site_id` text NOT NULL DEFAULT '', "
                           "`label` text NOT NULL DEFAULT '', "
                           "`create_time` integer NOT NULL DEFAULT (strftime('%s')))");
        !r.ok())
        return r.err();
    return conn
        .Exec("CREATE INDEX IF NOT EXISTS `regionInfo_regionSiteId_regionLabel` ON `pl_region_free` (`site_id`, `label`)")
        .err();
}

Err sqliteProvider::CreateDatabases() {
    auto r = pub::SqliteWithClose([](db::Sqlite& conn) -> Result<Json> {
        logging::Debug("正在初始化Sqlite数据库数据...");
        if (auto e = conn.Begin()) {
            logging::Debug("初始化Sqlite数据库数据失败：", e);
            return e;
        }
        struct Step {
            const char* failure;
            std::function<Err()> run;
        };
        // runScripts stands last, so the creators before it have finished when the scripts run.
        // The lambdas hold conn by reference and are used only inside this callback.
        const Step steps[] = {
            {"Sqlite开启WAl模式失败：", [&] { return conn.Exec("PRAGMA journal_mode=wal").err(); }},
            {"Sqlite关闭同步失败：", [&] { return conn.Exec("PRAGMA synchronous=0").err(); }},
            {"操作日志表初始化异常：", [&] { return createTableLogs(conn); }},
            {"用户表初始化异常：", [&] { return createTableUsers(conn); }},
            {"网站专属规则记录表初始化异常：", [&] { return createExclusiveConfig(conn); }},
            {"CC事件判定表初始化异常：", [&] { return createTableCCLog(conn); }},
            {"CC事件ip表初始化异常：", [&] { return createTableCCIpLog(conn); }},
            {"创建自定义规则相关数据表失败：", [&] { return createCustomizeTables(conn); }},
            {"创建地区限制免费表失败：", [&] { return createRegionFreeTables(conn); }},
            {"初始化Sqlite数据库失败：", [&] { return runScripts(conn); }},
        };
        // If createTableCCLog fails, for example, the work of the log, user and site rule steps is
        // committed, and the address, custom rule, region and script steps are not tried.
        for (const auto& s : steps) {
            if (auto e = s.run()) {
                logging::Error(s.failure, e);
                // Keep what the earlier steps made; the next start tries the rest again.
                (void)conn.Commit();
                return e;
            }
        }
        logging::Debug("Sqlite数据库数据初始化成功");
        if (auto e = conn.Commit()) return e;
        // The null only fills the Result; the caller gets nothing but its error part.
        return Json(nullptr);
    });
    return r.err();
}

}  // namespace pl::providers
