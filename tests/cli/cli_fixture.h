/*
 * Gives each test a home of its own, runs a command inside the test process and returns its status
 * with the text it printed, so a test can compare the output with the files and rows left behind.
 * SetUp lays down the installer's files before the databases are created, then points the command
 * at the local engine through a config token and an environment variable. Because that variable
 * belongs to the whole process, TearDown has to remove it again.
 */
#pragma once
// A console home for the command-line tests: the installer's files, the SQLite schema, a
// stand-in engine that records the re-read requests, and Exec with its standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/exec.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/sqlite.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::cli {

struct CliRun {
    int status = -1;
    std::string out;
};

inline CliRun RunCli(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    const int status = Exec(args);
    // The captured text is read only after Exec has returned, so it holds everything the command
    // printed.
    return {status, ::testing::internal::GetCapturedStdout()};
}

class CliTest : public ::testing::Test {
protected:
    static constexpr const char* kRouteToken = "engine-token";

    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        pl::testing::Installer::Sqlite();
        pl::testing::Installer::EngineFolders();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"),
                               std::string(R"({"route_token":")") + kRouteToken + "\"}");
        setenv("PALISOR_ENGINE_URL", engine_.Url("").c_str(), 1);
    }
    void TearDown() override { unsetenv("PALISOR_ENGINE_URL"); }

    // A private connection on the console's database file.
    std::shared_ptr<db::Sqlite> Db() {
        auto [file, prefix] = pub::GetSqliteConfig();
        return *db::NewSqlite(file, prefix);
    }
    // A failed query marks the test as failed and yields an empty array, so callers can go on
    // indexing or counting without touching an error result.
    Json Rows(const std::string& sql) {
        auto r = Db()->Query(sql);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? *r : Json::array();
    }

    std::string RulePath(const std::string& file) const {
        return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/" + file);
    }

    // Declared before engine_, so the home exists before the server starts and outlives it.
    pl::testing::TempHome home_;
    pl::testing::StubHttpServer engine_{[](const pl::testing::StubRequest&) {
        return std::optional<std::string>(pl::testing::StubReply(200, "ok"));
    }};
};

}  // namespace pl::cli
