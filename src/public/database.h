#pragma once
// Database entry points: the configuration files ./config/mysql.json and ./config/sqlite.json,
// cached connections per configuration name (closed after a minute without use) and private
// connections for one callback.
//
//   auto rows = pl::pub::M("site_info").Where("site_id", id).Select();
//   pl::pub::SqliteWithClose([](pl::db::Sqlite& c) -> pl::Result<pl::Json> { ... });
//
// Configuration problems are panics with the console's messages ("MySQL数据库配置 default 不存在").
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/record_fields.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/db/sqlite.h"

namespace pl::pub {

// One entry of ./config/sqlite.json.
struct SqliteConf {
    std::string DbFile;
    std::string PreFix;
    PL_RECORD(SqliteConf, PL_FIELD(DbFile, "DbFile"), PL_FIELD(PreFix, "PreFix"))
};

// A builder on a table of the MySQL connection cached for the configuration name.
db::Query M(std::string_view table, std::string_view name = "default");
// The same on the SQLite connection.
db::Query S(std::string_view table, std::string_view name = "default");

using MySqlCallback = std::function<Result<Json>(db::MySql&)>;
using SqliteCallback = std::function<Result<Json>(db::Sqlite&)>;
// Opens a private connection, runs fn with it and closes it on every way out. An opening
// error is returned without calling fn.
Result<Json> MySqlWithClose(const MySqlCallback& fn, std::string_view name = "default");
Result<Json> SqliteWithClose(const SqliteCallback& fn, std::string_view name = "default");

// The named entry of ./config/mysql.json (the older one-entry form is rewritten first).
db::MySqlConfig GetMySqlConfig(std::string_view name = "default");
// Whether decoded mysql.json text is the older form: one bare entry instead of a map of entries.
bool IsOlderMySqlConfigForm(const Json& file);
// (absolute database file, prefix) of the named entry of ./config/sqlite.json.
std::pair<std::string, std::string> GetSqliteConfig(std::string_view name = "default");

// Idle time after which a cached connection is closed (60 s); tests shorten it.
void SetConnIdleTimeoutForTest(std::chrono::milliseconds idle);

}  // namespace pl::pub
