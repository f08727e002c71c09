// The pool when the server goes away under it: a restart of a server of the test's own, and a
// session killed in the middle of a statement.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/common/json.h"
#include "db_test_support.h"
#include "public/db/mysql.h"
#include "support/own_mariadb.h"
#include "support/wait_until.h"

namespace pl::db {
namespace {

using namespace std::chrono_literals;

// Puts several server connections into the pool's idle list.
void FillPool(MySql& conn, int n) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&] { EXPECT_TRUE(conn.Query("SELECT SLEEP(0.2)").ok()); });
    for (auto& t : ts) t.join();
}

int64_t Number(const Result<Json>& rows, const char* column) {
    EXPECT_TRUE(rows.ok()) << rows.err().Error();
    if (!rows.ok() || rows->empty()) return -1;
    return (*rows)[0][column].get<int64_t>();
}

TEST(MySqlRestart, EveryKindOfStatementSucceedsRightAfterTheServerIsBack) {
    testing::OwnMariaDb server;
    ASSERT_TRUE(server.env());
    const auto& env = *server.env();
    auto opened = NewMySql(env.host, env.port, env.user, env.password, env.db, "");
    ASSERT_TRUE(opened.ok()) << opened.err().Error();
    auto conn = *opened;
    ASSERT_TRUE(conn->Exec("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v INT)").ok());

    // A restart under idle connections: the first statement and those after it succeed.
    FillPool(*conn, 4);
    ASSERT_TRUE(server.Restart());
    EXPECT_EQ(Number(conn->Query("SELECT COUNT(*) AS n FROM t WHERE v > ?", {Json(-1)}), "n"), 0);
    EXPECT_EQ(Number(conn->Query("SELECT COUNT(*) AS n FROM t"), "n"), 0);
    auto ins = conn->Exec("INSERT INTO t (v) VALUES (?)", false, {Json(1)});
    EXPECT_TRUE(ins.ok()) << ins.err().Error();

    // While it is down every statement fails at once; once it is back, a transaction is the first.
    FillPool(*conn, 4);
    ASSERT_TRUE(server.Stop());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn->Query("SELECT COUNT(*) AS n FROM t WHERE v > ?", {Json(0)}).ok());
    EXPECT_FALSE(conn->Query("SELECT COUNT(*) AS n FROM t").ok());
    EXPECT_FALSE(conn->Exec("INSERT INTO t (v) VALUES (?)", false, {Json(9)}).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(server.Restart());
    ASSERT_FALSE(conn->Begin());
    EXPECT_TRUE(conn->Exec("UPDATE t SET v = v + 10 WHERE v = ?", false, {Json(1)}).ok());
    EXPECT_FALSE(conn->Commit());
    // Each write landed once, the refused one not at all.
    EXPECT_EQ(Number(conn->Query("SELECT COUNT(*) AS n FROM t WHERE v = 11"), "n"), 1);
    EXPECT_EQ(Number(conn->Query("SELECT COUNT(*) AS n FROM t"), "n"), 1);
    conn->Close();
}

// A statement whose session is killed while it runs: a read is run again on a new connection,
// a write that may have run gives its error and is not run twice.
TEST(MySqlLostConnection, AReadRunsAgainAndAWriteGivesItsError) {
    auto env = testing::GetMySqlEnv();
    ASSERT_TRUE(env);
    auto conn = testing::OpenMySql(*env);
    auto killer = testing::OpenMySql(*env);
    ASSERT_TRUE(conn && killer);
    const std::string table = testing::UniqueName("lost");
    ASSERT_TRUE(conn->Exec("CREATE TABLE `" + table + "` (id INT PRIMARY KEY, v INT)").ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO `" + table + "` VALUES (1, 0)").ok());

    struct Case {
        const char* name;
        std::string sql;
        Args args;
        bool read;
    };
    const std::string mark = testing::UniqueName("mark");  // finds the statement in the process list
    const Case cases[] = {
        {"text read", "SELECT SLEEP(2) AS s, '" + mark + "' AS m", {}, true},
        {"prepared read", "SELECT SLEEP(?) AS s, '" + mark + "' AS m", {Json(2)}, true},
        {"prepared write", "UPDATE `" + table + "` SET v = v + 1 WHERE SLEEP(?) = 0 AND '" + mark + "' <> ''",
         {Json(2)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto running = std::async(std::launch::async, [&] { return conn->Query(c.sql, c.args); });
        int64_t victim = -1;
        ASSERT_TRUE(testing::WaitUntil([&] {
            auto rows = killer->Query(
                "SELECT id FROM information_schema.processlist WHERE info LIKE ? AND info NOT LIKE '%processlist%' "
                "AND time_ms > 100",
                {Json("%" + mark + "%")});
            if (!rows.ok() || rows->empty()) return false;
            victim = (*rows)[0]["id"].get<int64_t>();
            return true;
        }));
        ASSERT_TRUE(killer->Exec("KILL CONNECTION " + std::to_string(victim)).ok());
        auto r = running.get();
        if (c.read) {
            ASSERT_TRUE(r.ok()) << r.err().Error();
            EXPECT_EQ((*r)[0]["m"], mark);
        } else {
            EXPECT_FALSE(r.ok());
        }
    }
    // The killed write was rolled back and not run again.
    EXPECT_EQ(Number(conn->Query("SELECT v FROM `" + table + "` WHERE id = 1"), "v"), 0);
    (void)conn->Exec("DROP TABLE `" + table + "`");
    conn->Close();
    killer->Close();
}

}  // namespace
}  // namespace pl::db
