// The runner of the embedded SQL script folders.
#include "providers/scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "public/db/db_test_support.h"

namespace pl::providers {
namespace {

TEST(EmbeddedScripts, FolderRunGoesOnPastFailuresAndReportsEachOnItsLine) {
    std::vector<std::string> ran;
    const Err e = RunEmbeddedFolder("mysql_scripts/", [&](std::string_view file) -> Err {
        ran.emplace_back(file);
        if (file == "create_cluster_sync_time.sql" || file == "create_table_cluster_wait_sync_nodes.sql")
            return Err("denied");
        return {};
    });
    ASSERT_EQ(ran.size(), 13u);  // the sub-folder "single" is not entered
    EXPECT_EQ(ran.front(), "create_cluster_rule_hit.sql");
    EXPECT_EQ(ran.back(), "create_table_cluster_wait_sync_nodes.sql");
    EXPECT_EQ(e.Error(),
              "mysql_scripts/create_cluster_sync_time.sql denied\n"
              "mysql_scripts/create_table_cluster_wait_sync_nodes.sql denied\n");

    ran.clear();
    EXPECT_FALSE(RunEmbeddedFolder("mysql_scripts/single/", [&](std::string_view file) -> Err {
        ran.emplace_back(file);
        return {};
    }));
    EXPECT_EQ(ran, (std::vector<std::string>{"create_plwaf_realtime_history.sql"}));
}

TEST(EmbeddedScripts, ScriptRunsAsOneStatementWithoutArguments) {
    auto conn = pl::testing::RecordingConnection::Make(db::Dialect::kSqlite);
    ASSERT_FALSE(ExecEmbeddedScript(*conn, "sqlite_scripts/create_table_logs.sql"));
    ASSERT_EQ(conn->calls.size(), 1u);
    EXPECT_NE(conn->last().sql.find("CREATE TABLE IF NOT EXISTS `pl_logs`"), std::string::npos);
    EXPECT_TRUE(conn->last().args.empty());

    EXPECT_EQ(ExecEmbeddedScript(*conn, "sqlite_scripts/none.sql").Error(),
              "open sqlite_scripts/none.sql: file does not exist");
    conn->fail_from = 1;
    EXPECT_EQ(ExecEmbeddedScript(*conn, "sqlite_scripts/create_table_logs.sql").Error(), "recorded failure");
}

}  // namespace
}  // namespace pl::providers
