/*
 * Compares the table prefixes of the default SQLite and MySQL entries with the ones the program
 * expects, and returns an error naming the file and the wanted value at the first mismatch, SQLite
 * before MySQL. A mysql.json that is missing, unreadable or not decodable passes without an error.
 */
#include "public/table_prefixes.h"

#include <map>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/database.h"
#include "public/files.h"

namespace pl::pub {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An empty wanted prefix is worded as "no prefix" rather than as a pair of empty quotes.
Err Refusal(const char* kind, const std::string& path, const std::string& found, std::string_view wanted) {
    return Err(std::string(kind) + "数据库配置 default 的表前缀 " + Quoted(found) + " 不受支持：控制台的数据表" +
               (wanted.empty() ? std::string("没有前缀") : "以 " + Quoted(wanted) + " 为前缀") + "，请把 " + path +
               " 中的 PreFix 改为 " + Quoted(wanted) + " 后再启动");
}

}  // namespace

Err CheckTablePrefixes() {
    const auto [sqlite_file, sqlite_prefix] = GetSqliteConfig("default");
    (void)sqlite_file;
    if (sqlite_prefix != kSqliteTablePrefix)
        return Refusal("SQLITE", common::AbsPath("./config/sqlite.json"), sqlite_prefix, kSqliteTablePrefix);

    // mysql.json is written at start when it is missing, with no prefix.
    const std::string path = common::AbsPath("./config/mysql.json");
    if (!common::PathExists(path)) return {};
    auto data = ReadFileBytes(path);
    if (!data.ok()) return {};
    auto file = JsonDecode(*data);
    if (!file.ok() || !file->is_object()) return {};
    db::MySqlConfig entry;
    // The older form is a single entry by itself; the other is a map of named entries, of which
    // only default is checked.
    if (IsOlderMySqlConfigForm(*file)) {
        if (FromJson(*file, entry)) return {};
    } else {
        std::map<std::string, db::MySqlConfig> entries;
        if (FromJson(*file, entries)) return {};
        auto it = entries.find("default");
        if (it == entries.end()) return {};
        entry = it->second;
    }
    if (entry.PreFix != kMySqlTablePrefix) return Refusal("MySQL", path, entry.PreFix, kMySqlTablePrefix);
    return {};
}

}  // namespace pl::pub
