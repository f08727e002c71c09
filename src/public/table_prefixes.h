#pragma once
// The table prefixes the console can serve. Its schema is made under fixed names (the SQLite
// tables with "pl_", the MySQL tables without a prefix) and the engine writes its statistics
// tables under their own names, so a configuration that asks for another prefix would have every
// statement miss its table. Such a configuration is refused at start.
#include <string_view>

#include "core/common/error.h"

namespace pl::pub {

inline constexpr std::string_view kSqliteTablePrefix = "pl_";
inline constexpr std::string_view kMySqlTablePrefix = "";

// The "default" entries of ./config/sqlite.json and ./config/mysql.json (when it exists and can be
// read; its own readers report it otherwise): the refusal naming the file, the prefix it holds and
// the one to write, or no error.
Err CheckTablePrefixes();

}  // namespace pl::pub
