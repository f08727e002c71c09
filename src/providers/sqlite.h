#pragma once
// The console's own SQLite tables (prefix "pl_"): operation log, users, site rule switches,
// CC-attack events and their addresses, custom rules and their site links, overseas markers.
// Created once per process while the program initialises; every statement is idempotent.
#include <string_view>

#include "core/common/error.h"

namespace pl::db {
class Sqlite;
}

namespace pl::providers {

struct sqliteProvider {
    // The whole sequence on a private connection of the "default" configuration. Failures are
    // logged; the result is for tests. A missing sqlite.json panics (the program cannot run).
    static Err CreateDatabases();

    // Runs "sqlite_scripts/<name>" of the program image with one Exec.
    static Err executeScript(db::Sqlite& conn, std::string_view name);
    // Every file of "sqlite_scripts" in name order; failures are collected, one line each.
    static Err runScripts(db::Sqlite& conn);

    static Err createTableLogs(db::Sqlite& conn);
    static Err createTableUsers(db::Sqlite& conn);
    static Err createExclusiveConfig(db::Sqlite& conn);
    static Err createTableCCLog(db::Sqlite& conn);
    static Err createTableCCIpLog(db::Sqlite& conn);
    static Err createCustomizeTables(db::Sqlite& conn);
    static Err createRegionFreeTables(db::Sqlite& conn);
};

}  // namespace pl::providers
