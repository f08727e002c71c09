#pragma once
// Shared pieces of the database tests: the test MariaDB from the environment, unique names,
// a private database, and a connection that records statements instead of running them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/db/connection.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "support/mysql_env.h"

namespace pl::testing {

// The test server of scripts/test-services.sh; the test fails when it is not configured.
inline std::optional<MySqlEnv> GetMySqlEnv() {
    auto env = ReadMySqlEnv();
    if (!env) ADD_FAILURE() << kMySqlEnvMissing;
    return env;
}

// A name no other test process uses at the same time.
inline std::string UniqueName(const std::string& lead) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return lead + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

inline std::shared_ptr<db::MySql> OpenMySql(const MySqlEnv& env, const std::string& db_name = {},
                                           const std::string& prefix = {}) {
    auto r = db::NewMySql(env.host, env.port, env.user, env.password, db_name.empty() ? env.db : db_name, prefix);
    EXPECT_TRUE(r.ok()) << r.err().Error();
    return r.ok() ? *r : nullptr;
}

// A database of its own for tests that need the fixed table names of the schema; dropped at
// the end.
class PrivateDatabase {
public:
    explicit PrivateDatabase(const MySqlEnv& env) : env_(env), name_(UniqueName("pt")) {
        auto admin = OpenMySql(env_);
        auto r = admin->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        EXPECT_TRUE(r.ok()) << r.err().Error();
        admin->Close();
    }
    ~PrivateDatabase() {
        auto admin = OpenMySql(env_);
        if (admin) {
            admin->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
            admin->Close();
        }
    }
    const std::string& name() const { return name_; }

private:
    MySqlEnv env_;
    std::string name_;
};

// Writes ./config/mysql.json of the test home for the test server (database db_name).
inline void WriteMySqlJson(const MySqlEnv& env, const std::string& db_name, const std::string& prefix = {}) {
    Json entry = JsonRecord();
    entry["Host"] = env.host;
    entry["Port"] = env.port;
    entry["UserName"] = env.user;
    entry["Password"] = env.password;
    entry["DbName"] = db_name;
    entry["PreFix"] = prefix;
    Json m = Json::object();
    m["default"] = entry;
    common::MkdirAll(common::AbsPath("./config"));
    ASSERT_FALSE(common::WriteFileAtomic(common::AbsPath("./config/mysql.json"), JsonEncodeIndent(m).value(), 0600));
}

// Makes a private database, names it in ./config/mysql.json of the test home and opens a
// connection of its own to it (call under ASSERT_NO_FATAL_FAILURE); fixtures that derive from
// another fixture use this pair instead of PrivateMySqlTest. The table prefix is the
// configuration's and the connection's.
inline void OpenPrivateMySql(std::unique_ptr<PrivateDatabase>& database, std::shared_ptr<db::MySql>& conn,
                             const std::string& prefix = {}) {
    auto env = GetMySqlEnv();
    ASSERT_TRUE(env);
    database = std::make_unique<PrivateDatabase>(*env);
    WriteMySqlJson(*env, database->name(), prefix);
    conn = OpenMySql(*env, database->name(), prefix);
    ASSERT_TRUE(conn);
}

// Gives every table of the connection's database the connection's prefix: the schema scripts
// name their tables without it.
inline void PrefixAllTables(db::MySql& conn) {
    auto tables = conn.Query("SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE()");
    ASSERT_TRUE(tables.ok()) << tables.err().Error();
    for (const auto& row : *tables) {
        const std::string name = row["t"].get<std::string>();
        auto r = conn.Exec("RENAME TABLE `" + name + "` TO `" + conn.Prefix() + name + "`");
        ASSERT_TRUE(r.ok()) << r.err().Error();
    }
}
inline void ClosePrivateMySql(std::unique_ptr<PrivateDatabase>& database, std::shared_ptr<db::MySql>& conn) {
    if (conn) conn->Close();
    database.reset();
}

// A test with a private database that ./config/mysql.json of the test home names, and a
// connection of its own to it. The fixture declares the test home (TempHome) as its member; a
// fixture that sets prefix_ before SetUp gets that table prefix.
class PrivateMySqlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenPrivateMySql(db_, conn_, prefix_)); }
    void TearDown() override { ClosePrivateMySql(db_, conn_); }

    std::string prefix_;
    std::unique_ptr<PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn_;
};

// Writes ./config/sqlite.json of the test home.
inline void WriteSqliteJson(const std::string& db_file, const std::string& prefix = "pl_") {
    Json entry = JsonRecord();
    entry["DbFile"] = db_file;
    entry["PreFix"] = prefix;
    Json m = Json::object();
    m["default"] = entry;
    common::MkdirAll(common::AbsPath("./config"));
    ASSERT_FALSE(common::WriteFileAtomic(common::AbsPath("./config/sqlite.json"), JsonEncodeIndent(m).value(), 0644));
}

// A connection of either dialect that records what it is asked to run and answers with canned
// rows.
class RecordingConnection final : public db::Connection {
public:
    struct Call {
        std::string sql;
        db::Args args;
        bool last_insert_id = false;
    };

    RecordingConnection(db::Dialect dialect, std::string prefix) : dialect_(dialect), prefix_(std::move(prefix)) {}

    static std::shared_ptr<RecordingConnection> Make(db::Dialect dialect, std::string prefix = "") {
        return std::make_shared<RecordingConnection>(dialect, std::move(prefix));
    }

    using Connection::Exec;
    using Connection::Query;

    Err Begin() override { return {}; }
    void Close() override {}
    Err Commit() override { return {}; }
    Err Connect() override { return {}; }
    Result<int64_t> Exec(std::string_view sql, bool last_insert_id, const db::Args& args) override {
        if (auto e = db::CheckParam(sql, args)) return Result<int64_t>(0, e);
        calls.push_back({std::string(sql), args, last_insert_id});
        if (fail_from && calls.size() >= fail_from) return Result<int64_t>(0, Err("recorded failure"));
        return exec_result;
    }
    Result<Json> Query(std::string_view sql, const db::Args& args) override {
        if (auto e = db::CheckParam(sql, args)) return e;
        calls.push_back({std::string(sql), args, false});
        if (fail_from && calls.size() >= fail_from) return Err("recorded failure");
        return rows;
    }
    Err Rollback() override { return {}; }
    bool InTransaction() const override { return false; }
    db::Dialect Kind() const override { return dialect_; }
    std::string Prefix() const override { return prefix_; }

    std::vector<Call> calls;
    Json rows = Json::array();
    int64_t exec_result = 1;
    size_t fail_from = 0;  // the n-th call (from 1) and later fail

    const Call& last() const { return calls.back(); }

private:
    db::Dialect dialect_;
    std::string prefix_;
};

}  // namespace pl::testing
