#pragma once
// Plays the installer for the start-up tests: the files an installation writes before the
// console's first start, in a test home (PALISOR_HOME) and host root (PALISOR_ROOT).
#include <gtest/gtest.h>

#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/db/db_test_support.h"
#include "support/files.h"

namespace pl::testing {

// Today's debug log of the test home.
inline std::string DebugLog() {
    logging::FlushAll();
    return ReadText(logging::GenLogFileDaily("debug"));
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// The installer's files: the role, sqlite.json, the engine's folders and, for a MySQL test,
// mysql.json without its password plus the password file the console reads it from.
struct Installer {
    static void Role(int role) { WriteText(common::AbsPath("./data/.cluster-state"), std::to_string(role)); }

    static void Sqlite() {
        ASSERT_FALSE(common::MkdirAll(common::AbsPath("./data")));
        WriteSqliteJson("data/console.db");
    }

    static void EngineFolders() {
        for (const char* d : {"/www/palisor/nginx/conf.d/waf/rule", "/www/palisor/nginx/conf.d/waf/config",
                              "/www/palisor/nginx/conf.d/other"})
            ASSERT_FALSE(common::MkdirAll(common::HostPath(d)));
    }

    static void MySql(const MySqlEnv& env, const std::string& db_name, const std::string& user = {},
                      const std::string& password = {}) {
        Json entry = JsonRecord();
        entry["Host"] = env.host;
        entry["Port"] = env.port;
        entry["UserName"] = user.empty() ? env.user : user;
        entry["DbName"] = db_name;
        Json m = Json::object();
        m["default"] = entry;
        WriteText(common::AbsPath("./config/mysql.json"), JsonEncodeIndent(m).value(), 0600);
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/mysql_default.pl"),
                  (user.empty() ? env.password : password) + "\n", 0600);
    }
};

}  // namespace pl::testing
