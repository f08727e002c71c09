#pragma once
// SQL scripts carried in the program image (mysql_scripts/, sqlite_scripts/), run by the schema
// providers.
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::db {
class Connection;
}

namespace pl::providers {

// Runs the embedded file with one Exec (several statements, no arguments).
Err ExecEmbeddedScript(db::Connection& conn, const std::string& name);

// Calls run with every file name directly in the embedded folder ("mysql_scripts/"), in name
// order, sub-folders skipped. A failing file does not stop the others; each adds the line
// "<folder><file> <error>" to the report that is returned.
Err RunEmbeddedFolder(std::string_view folder, const std::function<Err(std::string_view file)>& run);

}  // namespace pl::providers
