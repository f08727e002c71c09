// The console's SQLite schema.
#include "providers/sqlite.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "providers/installer.h"
#include "providers/main.h"
#include "public/database.h"
#include "public/db/sqlite.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

// (kind, name) of every table and index of the file, and the columns of every table.
std::set<std::string> Schema(db::Sqlite& conn) {
    std::set<std::string> out;
    auto objects = conn.Query("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    for (const auto& o : *objects) {
        out.insert(o["type"].get<std::string>() + " " + o["name"].get<std::string>());
        if (o["type"] != "table") continue;
        auto cols = conn.Query("PRAGMA table_info(`" + o["name"].get<std::string>() + "`)");
        for (const auto& c : *cols)
            out.insert("column " + o["name"].get<std::string>() + "." + c["name"].get<std::string>() + " " +
                       c["type"].get<std::string>() + (c["notnull"] == 1 ? " not null" : "") + " default " +
                       (c["dflt_value"].is_null() ? std::string("none") : c["dflt_value"].get<std::string>()));
    }
    return out;
}

class SqliteSchema : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        pl::testing::Installer::Sqlite();
    }
    // A connection of the test's own on the console's file.
    std::shared_ptr<db::Sqlite> Open() {
        auto [file, prefix] = pub::GetSqliteConfig();
        return *db::NewSqlite(file, prefix);
    }
    pl::testing::TempHome home_;
};

TEST_F(SqliteSchema, FreshFileGetsEveryTableInWalModeAndASecondRunChangesNothing) {
    ASSERT_FALSE(sqliteProvider::CreateDatabases());
    auto conn = Open();
    const auto first = Schema(*conn);
    std::set<std::string> tables;
    for (const auto& s : first)
        if (s.rfind("table ", 0) == 0 || s.rfind("index ", 0) == 0) tables.insert(s);
    EXPECT_EQ(tables, (std::set<std::string>{
                          "table pl_logs", "index logs_createTime_logType_uid",
                          "table pl_users", "index users_userName_salt_md5Passwd",
                          "table pl_exclusive_config", "index ExclusiveConfig_siteId_ruleName",
                          "table pl_cc_log", "index CCLog_status_servername_uri_maxId",
                          "table pl_cc_ip_log", "index CCIpLog_ccId_ip",
                          "table pl_customize_rules", "index customizeRules_status_isGlobal_priority_createTime_name",
                          "table pl_customize_rule_website", "index customizeRuleWebsite_ruleId_serverName",
                          "table pl_region_free", "index regionInfo_regionSiteId_regionLabel"}));
    EXPECT_EQ((*conn->Query("PRAGMA journal_mode"))[0]["journal_mode"], "wal");
    EXPECT_TRUE(first.count("column pl_customize_rule_website.rule_id INTEGER default none") ||
                first.count("column pl_customize_rule_website.rule_id integer default none"));
    conn->Close();

    ASSERT_FALSE(sqliteProvider::CreateDatabases());
    conn = Open();
    EXPECT_EQ(Schema(*conn), first);
    EXPECT_EQ(pl::testing::CountOf(pl::testing::DebugLog(), "Sqlite数据库数据初始化成功"), 2u);
}

TEST_F(SqliteSchema, DefaultsAndKeys) {
    ASSERT_FALSE(sqliteProvider::CreateDatabases());
    const int64_t before = clock::Unix();
    auto conn = Open();
    ASSERT_TRUE(conn->Exec("INSERT INTO pl_users DEFAULT VALUES").ok());
    auto user = (*conn->Query("SELECT * FROM pl_users"))[0];
    EXPECT_EQ(user["username"], "admin");
    EXPECT_EQ(user["salt"], "");
    EXPECT_EQ(user["md5_passwd"], "");
    EXPECT_GE(user["create_time"].get<int64_t>(), before);
    EXPECT_EQ(user["create_time"], user["pwd_update_time"]);

    ASSERT_TRUE(conn->Exec("INSERT INTO pl_customize_rule_website (rule_id, server_name) VALUES (1, 'a')").ok());
    EXPECT_FALSE(conn->Exec("INSERT INTO pl_customize_rule_website (rule_id, server_name) VALUES (1, 'a')").ok());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(conn->Exec("INSERT INTO pl_region_free (site_id, label) VALUES ('s', 'overseas')").ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO pl_customize_rules DEFAULT VALUES").ok());
    auto rule = (*conn->Query("SELECT * FROM pl_customize_rules"))[0];
    EXPECT_EQ(rule["is_global"], 1);
    EXPECT_EQ(rule["execute_phase"], "access");
    EXPECT_EQ(rule["action"], "{}");
    EXPECT_EQ(rule["src"], 0);
}

TEST_F(SqliteSchema, OlderTablesGainTheirNewColumns) {
    {
        auto conn = Open();
        ASSERT_TRUE(conn->Exec("CREATE TABLE pl_cc_ip_log (id integer PRIMARY KEY AUTOINCREMENT, cc_id integer NOT "
                               "NULL DEFAULT 0, request integer NOT NULL DEFAULT 0, ip text NOT NULL DEFAULT '', "
                               "country text NOT NULL DEFAULT '', province text NOT NULL DEFAULT '', city text NOT "
                               "NULL DEFAULT '')")
                        .ok());
        ASSERT_TRUE(conn->Exec("INSERT INTO pl_cc_ip_log (cc_id, ip) VALUES (3, '1.2.3.4')").ok());
        ASSERT_TRUE(conn->Exec("CREATE TABLE pl_customize_rules (id integer PRIMARY KEY AUTOINCREMENT, is_global "
                               "integer NOT NULL DEFAULT 1, status integer NOT NULL DEFAULT 1, priority integer NOT "
                               "NULL DEFAULT 0, create_time integer NOT NULL DEFAULT 0, execute_phase text NOT NULL "
                               "DEFAULT 'access', name text NOT NULL DEFAULT '', servers text NOT NULL DEFAULT '', "
                               "action text NOT NULL DEFAULT '{}', root text NOT NULL DEFAULT '{}')")
                        .ok());
        ASSERT_TRUE(conn->Exec("INSERT INTO pl_customize_rules (name) VALUES ('old')").ok());
        conn->Close();
    }
    ASSERT_FALSE(sqliteProvider::CreateDatabases());
    auto conn = Open();
    auto ip = (*conn->Query("SELECT ip_type, create_time FROM pl_cc_ip_log"))[0];
    EXPECT_EQ(ip["ip_type"], 0);
    EXPECT_EQ(ip["create_time"], 0);
    EXPECT_EQ((*conn->Query("SELECT src FROM pl_customize_rules"))[0]["src"], 0);
}

TEST_F(SqliteSchema, FailedStepKeepsEarlierTablesAndLogs) {
    {
        auto conn = Open();
        // A view in the way of the users table makes its creation fail.
        ASSERT_TRUE(conn->Exec("CREATE VIEW pl_users AS SELECT 1 AS x").ok());
        conn->Close();
    }
    EXPECT_TRUE(sqliteProvider::CreateDatabases());
    auto conn = Open();
    EXPECT_EQ((*conn->Query("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'pl_logs'"))[0]["n"], 1);
    EXPECT_EQ((*conn->Query("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'pl_cc_log'"))[0]["n"], 0);
    const std::string log = pl::testing::DebugLog();
    EXPECT_NE(log.find("用户表初始化异常："), std::string::npos);
    EXPECT_EQ(log.find("Sqlite数据库数据初始化成功"), std::string::npos);
}

TEST(SqliteStartUp, InitWritesDefaultsFilesProvidersAndSchema) {
    pl::testing::TempHome home;
    logging::SetLevelForTest(logging::kDebug);
    pl::testing::Installer::Sqlite();
    Init();
    EXPECT_NE(pl::testing::DebugLog().find("Sqlite数据库数据初始化成功"), std::string::npos);
    // directories, the start-up recovery, job adders, engine-file upgrades, patches, certificate
    EXPECT_EQ(testing::Sizes().always, 30u);
    EXPECT_TRUE(pub::S("logs").Count().ok());  // pl_logs exists
}

TEST(SqliteStartUp, MissingConfigurationStopsTheProgram) {
    pl::testing::TempHome home;
    EXPECT_ANY_THROW(sqliteProvider::CreateDatabases());
}

}  // namespace
}  // namespace pl::providers
