// Real round trips against the test MariaDB: typing of values, time zone, transactions,
// MariaDB rewrites, escaping of long lists, time-outs and shared use.
#include "public/db/mysql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/common/json.h"
#include "db_test_support.h"
#include "public/db/query.h"
#include "support/loopback.h"

namespace pl::db {
namespace {

using pl::testing::GetMySqlEnv;
using pl::testing::OpenMySql;
using pl::testing::UniqueName;

// Gives a test one open connection to the shared test database and removes the tables it made.
// Because that database is shared, tables get unique names through Table or are added to tables_
// by hand.
class MySqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto env = GetMySqlEnv();
        ASSERT_TRUE(env);
        env_ = *env;
        conn_ = OpenMySql(env_);
        ASSERT_TRUE(conn_);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the connection may
        // still be null.
        if (!conn_) return;
        for (const auto& t : tables_) conn_->Exec("DROP TABLE IF EXISTS `" + t + "`");
        conn_->Close();
    }
    // A table of this test only.
    std::string Table(const std::string& columns) {
        std::string name = UniqueName("t");
        // Noted before the CREATE runs, so TearDown covers the name whatever the outcome; IF
        // EXISTS makes the drop harmless if the table was not made.
        tables_.push_back(name);
        auto r = conn_->Exec("CREATE TABLE `" + name + "` (" + columns + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return name;
    }
    // Takes the connection as a parameter so that a test can count through a second one and see
    // what is committed. A failed count gives -1, which no real table can have.
    int64_t CountRows(Connection& c, const std::string& table) {
        auto r = c.Query("SELECT COUNT(*) AS n FROM `" + table + "`");
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() && !r->empty() ? (*r)[0]["n"].get<int64_t>() : -1;
    }

    // Kept so that tests can open further connections to the same server.
    pl::testing::MySqlEnv env_;
    std::shared_ptr<MySql> conn_;
    std::vector<std::string> tables_;
};

// A query without arguments goes to the server as text, one with arguments as a prepared
// statement, and the two deliver values in different forms. This fixes the JSON type for each
// column on both paths; the known differences are FLOAT and DOUBLE.
TEST_F(MySqlTest, ValuesAreTypedTheSameWayWithAndWithoutArguments) {
    const std::string t = Table(
        "id INT PRIMARY KEY, d DECIMAL(10,2), f FLOAT, db DOUBLE, v VARCHAR(20), n INT NULL, ub BIGINT UNSIGNED, "
        "small_ub INT UNSIGNED, ti TINYINT, dt DATETIME, dt3 DATETIME(3), day DATE, tm TIME, txt TEXT, bin VARBINARY(4)");
    ASSERT_TRUE(conn_->Exec("INSERT INTO `" + t +
                            "` VALUES (42, 3.50, 1.1, 2.25, 'text', NULL, 18446744073709551615, 4000000000, -7, "
                            "'2024-01-02 03:04:05', '2024-01-02 03:04:05.12', '2024-01-02', '-26:00:01', 'long', 0x00ff)")
                    .ok());
    struct Want {
        const char* column;
        const char* without_args;  // JSON of the value read by a text statement
        const char* with_args;     // ... and by a prepared one
    };
    const Want wants[] = {
        {"id", "42", "42"},
        {"d", "3.5", "3.5"},
        {"f", R"("1.1")", "1.1"},  // FLOAT: the server's text, or the client's number
        {"db", R"("2.25")", "2.25"},
        {"v", R"("text")", R"("text")"},
        {"n", "null", "null"},
        {"ub", R"("18446744073709551615")", R"("18446744073709551615")"},  // above the signed range: text
        {"small_ub", "4000000000", "4000000000"},
        {"ti", "-7", "-7"},
        {"dt", R"("2024-01-02 03:04:05")", R"("2024-01-02 03:04:05")"},
        {"dt3", R"("2024-01-02 03:04:05.120")", R"("2024-01-02 03:04:05.120")"},
        {"day", R"("2024-01-02")", R"("2024-01-02")"},
        {"tm", R"("-26:00:01")", R"("-26:00:01")"},
        {"txt", R"("long")", R"("long")"},
    };
    auto plain = conn_->Query("SELECT * FROM `" + t + "`");
    // The argument selects the same single row as the plain query, so differences can come only
    // from the way the statement was sent.
    auto bound = conn_->Query("SELECT * FROM `" + t + "` WHERE id = ?", {42});
    ASSERT_TRUE(plain.ok()) << plain.err().Error();
    ASSERT_TRUE(bound.ok()) << bound.err().Error();
    ASSERT_EQ(plain->size(), 1u);
    ASSERT_EQ(bound->size(), 1u);
    for (const auto& w : wants) {
        SCOPED_TRACE(w.column);
        // Comparing the dumped JSON checks the type along with the value: 1.1 and "1.1" differ
        // here.
        EXPECT_EQ(JsonDump((*plain)[0][w.column]), w.without_args);
        EXPECT_EQ(JsonDump((*bound)[0][w.column]), w.with_args);
    }
    EXPECT_TRUE((*plain)[0]["id"].is_number_integer());
    EXPECT_TRUE((*bound)[0]["d"].is_number_float());
    // The byte 0xff is not valid UTF-8, so this column is compared directly instead of through a
    // JSON dump. The length is given because the first byte is zero and would end a plain literal.
    EXPECT_EQ((*plain)[0]["bin"], std::string("\0\xff", 2));
    EXPECT_EQ((*bound)[0]["bin"], std::string("\0\xff", 2));

    // Computed columns: COUNT is an integer, SUM of integers a DECIMAL and so a number.
    for (bool with_args : {false, true}) {
        // The condition id > 0 keeps the one row, so both forms must give the same aggregates: a
        // count of 1 and a sum of 42.
        auto agg = with_args ? conn_->Query("SELECT COUNT(*) AS c, SUM(id) AS s, NULL AS z FROM `" + t + "` WHERE id > ?", {0})
                             : conn_->Query("SELECT COUNT(*) AS c, SUM(id) AS s, NULL AS z FROM `" + t + "`");
        ASSERT_TRUE(agg.ok()) << agg.err().Error();
        EXPECT_EQ(JsonDump((*agg)[0]), R"({"c":1,"s":42,"z":null})");
    }
    // No match is a success with an empty array, not an error or null.
    auto none = conn_->Query("SELECT * FROM `" + t + "` WHERE id = ?", {0});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_array() && none->empty());
}

// Sends one value of each JSON kind through the builder and reads it back. Some return in another
// form: true as 1, an object as its compact JSON text, and an unsigned number above the signed
// range as text.
TEST_F(MySqlTest, ArgumentsOfEveryKindRoundTrip) {
    const std::string t = Table("id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, f DOUBLE, s TEXT, "
                                "b TINYINT, n INT NULL, j TEXT, bin BLOB");
    auto q = conn_->NewQuery();
    Json row = Json::object();
    // This is -(2^53 + 1), which a double cannot hold; a detour through floating point would
    // change the last digit.
    row["i"] = -9007199254740993LL;
    row["u"] = 18446744073709551615ULL;
    row["f"] = 0.1;
    row["s"] = "quote ' and backslash \\ and 汉字";
    row["b"] = true;
    row["n"] = nullptr;
    row["j"] = Json{{"k", Json::array({1, 2})}};
    row["bin"] = Json::binary({0, 1, 2});
    auto id = q.Table(t).Insert(row);
    ASSERT_TRUE(id.ok()) << id.err().Error();
    EXPECT_EQ(*id, 1);
    // The builder keeps its table from the statement before, so Table is not called again.
    EXPECT_EQ(*q.Insert(Json{{"i", 1}}), 2);  // the new AUTO_INCREMENT id

    auto got = q.Where("id", 1).Find();
    ASSERT_TRUE(got.ok()) << got.err().Error();
    EXPECT_EQ((*got)["i"], -9007199254740993LL);
    EXPECT_EQ((*got)["u"], "18446744073709551615");
    EXPECT_EQ((*got)["f"], 0.1);
    EXPECT_EQ((*got)["s"], "quote ' and backslash \\ and 汉字");
    EXPECT_EQ((*got)["b"], 1);
    EXPECT_TRUE((*got)["n"].is_null());
    EXPECT_EQ((*got)["j"], R"({"k":[1,2]})");
    // The length of 3 is needed because the leading zero byte would otherwise make the expected
    // string empty.
    EXPECT_EQ((*got)["bin"], std::string("\0\1\2", 3));
}

// Two counts guard a statement: one of the question marks in the text before sending, and the
// server's own after preparing.
TEST_F(MySqlTest, PlaceholderMismatchNeverReachesTheServer) {
    const std::string t = Table("a INT, b INT");
    auto r = conn_->Exec("UPDATE `" + t + "` SET a = ? WHERE b = ?", false, {1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Error(), "参数数量不匹配，要求绑定2个参数，实际绑定1个参数");
    // A "?" inside a literal counts too, and the server's own count is checked as well.
    auto lit = conn_->Query("SELECT '?' AS q");
    EXPECT_FALSE(lit.ok());
    // Two question marks and two arguments pass the first count. The server sees the quoted one as
    // text and reports a single placeholder, hence "1 required, 2 bound" in the message.
    auto server = conn_->Query("SELECT '?' AS q, ? AS v", {1, 2});
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.err().Error(), "参数数量不匹配，要求绑定1个参数，实际绑定2个参数");
}

TEST_F(MySqlTest, SessionTimeZoneIsTheHostOffset) {
    const char* old = std::getenv("TZ");
    // Copied because a later setenv may invalidate the pointer from getenv. After this, old serves
    // only to tell whether TZ was set at all.
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        const char* want;
    };
    // POSIX zone texts count hours west of UTC as positive, so the sign flips: XST-8 is +08:00 and
    // NST+3:30 is -03:30. The half hour checks that minutes are carried over.
    for (const Case& c : {Case{"XST-8", "+08:00"}, Case{"NST+3:30", "-03:30"}, Case{"UTC0", "+00:00"}}) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(LocalUtcOffsetText(), c.want);
        // Opened after the zone change, so that its sessions are set up under the new offset.
        auto conn = OpenMySql(env_);
        // Every server connection of the object gets it, also ones opened for parallel use.
        ASSERT_FALSE(conn->Begin());
        // The query runs inside an open transaction and so on its reserved server connection.
        // Commit and Begin between the passes check that the zone also holds for the next
        // transaction.
        for (int i = 0; i < 2; ++i) {
            auto zone = conn->Query("SELECT @@session.time_zone AS z");
            ASSERT_TRUE(zone.ok()) << zone.err().Error();
            EXPECT_EQ((*zone)[0]["z"], c.want);
            ASSERT_FALSE(conn->Commit());
            ASSERT_FALSE(conn->Begin());  // another server connection, reserved
        }
        // Ends the transaction that the last pass opened.
        conn->Rollback();
        conn->Close();
    }
    // A TZ that was unset is removed again, since an empty value is not the same as none.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Builder calls, plain Exec and InsertAll on one connection object must share its open
// transaction. The second connection shows what is committed at that point.
TEST_F(MySqlTest, RollbackUndoesWhatRanOnTheConnection) {
    const std::string t = Table("id INT PRIMARY KEY, name VARCHAR(20)");
    ASSERT_TRUE(conn_->Exec("INSERT INTO `" + t + "` VALUES (1, 'a'), (2, 'b')").ok());
    auto other = OpenMySql(env_);

    EXPECT_EQ(conn_->Commit().Error(), "事务未开启");
    ASSERT_FALSE(conn_->Begin());
    // Transactions do not nest: a second Begin gives an error, and the first one stays open, as
    // the later Rollback shows.
    EXPECT_EQ(conn_->Begin().Error(), "当前事务未结束");
    auto q = conn_->NewQuery();
    q.Table(t);
    ASSERT_TRUE(q.Where("id", 1).Update(Json{{"name", "changed"}}).ok());
    ASSERT_TRUE(conn_->Exec("DELETE FROM `" + t + "` WHERE id = 2").ok());  // a text statement
    ASSERT_TRUE(q.InsertAll(Json::array({Json{{"id", 3}, {"name", "c"}}, Json{{"id", 4}, {"name", "d"}}})).ok());
    // The transaction reads its own changes; another connection does not see them yet.
    EXPECT_EQ(*q.Where("id", 1).Value("name"), "changed");
    // Two rows, less the deleted one, plus two inserted make 3 inside the transaction; outside
    // there are still the original 2.
    EXPECT_EQ(CountRows(*conn_, t), 3);
    EXPECT_EQ(CountRows(*other, t), 2);
    EXPECT_EQ(*other->NewQuery().Table(t).Where("id", 1).Value("name"), "a");
    ASSERT_FALSE(conn_->Rollback());
    // The first Rollback closed the transaction, so a second has nothing to undo and says so.
    EXPECT_EQ(conn_->Rollback().Error(), "事务未开启");

    auto rows = conn_->Query("SELECT id, name FROM `" + t + "` ORDER BY id");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(JsonDump(*rows), R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])");

    ASSERT_FALSE(conn_->Begin());
    // The same builder was used in the transaction that was rolled back. It is not tied to that
    // one and joins the transaction now open on its connection.
    ASSERT_TRUE(q.Where("id", 2).Delete().ok());
    ASSERT_FALSE(conn_->Commit());
    EXPECT_EQ(CountRows(*other, t), 1);
    // After the bracket, statements commit at once again.
    ASSERT_TRUE(q.Where("id", 1).Delete().ok());
    EXPECT_EQ(CountRows(*other, t), 0);
    other->Close();
}

// The server commits implicitly at CREATE TABLE, so row 1 survives the Rollback. Row 2 comes after
// it and must still vanish, so the connection may not fall back to committing statements at once.
TEST_F(MySqlTest, DdlInsideATransactionCommitsWhatCameBeforeAndTheRestStaysUndoable) {
    const std::string t = Table("id INT PRIMARY KEY");
    const std::string created = UniqueName("t");
    // Made without Table, so the name is added by hand for TearDown to drop.
    tables_.push_back(created);
    ASSERT_FALSE(conn_->Begin());
    ASSERT_TRUE(conn_->Exec("INSERT INTO `" + t + "` VALUES (1)").ok());
    ASSERT_TRUE(conn_->Exec("CREATE TABLE IF NOT EXISTS `" + created + "` (x INT)").ok());
    ASSERT_TRUE(conn_->Exec("INSERT INTO `" + t + "` VALUES (?)", false, {2}).ok());
    ASSERT_FALSE(conn_->Rollback());
    auto rows = conn_->Query("SELECT id FROM `" + t + "`");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(JsonDump(*rows), R"([{"id":1}])");
    EXPECT_TRUE(conn_->Query("SELECT * FROM `" + created + "`").ok());
}

TEST_F(MySqlTest, ServerIsMariaDbAndAnyValueIsRewritten) {
    EXPECT_TRUE(conn_->IsMariaDb());
    const std::string t = Table("grp INT, name VARCHAR(20)");
    ASSERT_TRUE(conn_->Exec("INSERT INTO `" + t + "` VALUES (1, 'a'), (1, 'a'), (2, 'b')").ok());
    // Covers both spellings in one statement, lower case and upper case, with spaces and nested
    // parentheses in the argument. For grp 1 the second expression gives 2.
    auto plain = conn_->Query("SELECT grp, any_value(name) AS n, ANY_VALUE( (grp + 1) ) AS g FROM `" + t +
                              "` GROUP BY grp ORDER BY grp");
    ASSERT_TRUE(plain.ok()) << plain.err().Error();
    EXPECT_EQ(JsonDump(*plain), R"([{"g":2,"grp":1,"n":"a"},{"g":3,"grp":2,"n":"b"}])");
    // Repeats the check through the builder and with a bound argument, so the rewrite must also
    // apply to prepared statements.
    auto bound = conn_->NewQuery().Table(t).Field({"grp", "ANY_VALUE(name) AS n"}).Where("grp > ?", 1).Group("grp").Select();
    ASSERT_TRUE(bound.ok()) << bound.err().Error();
    EXPECT_EQ(JsonDump(*bound), R"([{"grp":2,"n":"b"}])");
    // Text inside literals and names is left as written.
    auto lit = conn_->Query("SELECT 'ANY_VALUE(x)' AS `ANY_VALUE(y)`");
    ASSERT_TRUE(lit.ok()) << lit.err().Error();
    EXPECT_EQ((*lit)[0]["ANY_VALUE(y)"], "ANY_VALUE(x)");
}

TEST_F(MySqlTest, LongListsAreEscapedByTheClientLibrary) {
    const std::string t = Table("id INT PRIMARY KEY, name VARCHAR(40)");
    const std::vector<std::string> odd = {"it's", "back\\slash", "quote\"d", "nul\0byte", "line\nfeed", "汉字"};
    Json rows = Json::array();
    // The ids follow the order of odd, so sorting by id lets the results be compared by position.
    for (size_t i = 0; i < odd.size(); ++i) rows.push_back(Json{{"id", i + 1}, {"name", odd[i]}});
    ASSERT_TRUE(conn_->NewQuery().Table(t).InsertAll(rows).ok());
    Json names = Json::array();
    // Filler to make the list long. No stored name has the form of x and a number, so these 64,000
    // values match nothing and the hits come from the six added after them.
    for (int i = 0; i < 64000; ++i) names.push_back("x" + std::to_string(i));
    for (const auto& s : odd) names.push_back(s);
    auto q = conn_->NewQuery();
    auto hit = q.Table(t).WhereIn("name", names).Order("id").Select();
    ASSERT_TRUE(hit.ok()) << hit.err().Error();
    ASSERT_EQ(hit->size(), odd.size());
    for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ((*hit)[i]["name"], odd[i]);
    // The written-out select escapes the same way.
    q.Where("name = ?", "it's").Where("id > ?", 0);
    // The inner select is placed in the outer one with its values already written in, so an
    // unescaped quote in "it's" would break the statement.
    auto sub = conn_->NewQuery().FromSubQuery(q).Select();
    ASSERT_TRUE(sub.ok()) << sub.err().Error();
    ASSERT_EQ(sub->size(), 1u);
}

TEST_F(MySqlTest, BuilderStatementsOnMySql) {
    const std::string t = Table("k VARCHAR(10) PRIMARY KEY, hits INT NOT NULL DEFAULT 0, ext1 VARCHAR(10) NOT NULL DEFAULT ''");
    auto q = conn_->NewQuery();
    q.Table(t);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.Duplicate({{"hits", "hits + 1"}}).Insert(Json{{"k", "a"}, {"hits", 1}}).ok());
    // The first insert creates the row with 1; the next two meet the existing key and run hits + 1
    // instead, which gives 3.
    EXPECT_EQ(*q.Where("k", "a").Value("hits"), 3);
    // The key exists, so the row is skipped without an error and the result is 0.
    EXPECT_EQ(*q.Insert(Json{{"k", "a"}}, "ignore"), 0);
    // There is no row b yet, so REPLACE acts as a plain insert here and the table holds two rows.
    ASSERT_TRUE(q.Insert(Json{{"k", "b"}, {"hits", 5}}, "REPLACE").ok());

    // The raw expression keeps ext1 unless it is empty.
    for (const char* v : {"first", "second"})
        ASSERT_TRUE(q.Where("k", "a").Update(Json{{"hits", 0}}, {{"ext1", Raw{"IF(`ext1` = '', ?, `ext1`)", {v}}}}).ok());
    // The first pass finds ext1 empty and stores "first"; the second finds it filled and keeps it,
    // so "second" must not appear.
    EXPECT_EQ(*q.Where("k", "a").Value("ext1"), "first");

    // There is no condition, so without the limit both rows would go.
    EXPECT_EQ(*q.Limit({1}).Delete(), 1);  // the limit is written on MySQL
    EXPECT_EQ(CountRows(*conn_, t), 1);
    EXPECT_TRUE(q.Truncate().ok());
    EXPECT_EQ(CountRows(*conn_, t), 0);
    // The failed query on a missing table shows up as false, not as an error.
    EXPECT_FALSE(conn_->NewQuery().Table("no_such_table_at_all").Exists());

    // Without arguments, several statements separated by semicolons can go in one call.
    auto script = conn_->Exec("INSERT INTO `" + t + "` (k) VALUES ('x'); INSERT INTO `" + t + "` (k) VALUES ('y')");
    ASSERT_TRUE(script.ok()) << script.err().Error();
    auto broken = conn_->Exec("INSERT INTO `" + t + "` (k) VALUES ('z'); INSERT INTO nowhere_at_all VALUES (1)");
    EXPECT_FALSE(broken.ok());
    // x and y from the first script and z from the broken one: statements before the failing one
    // stay in effect.
    EXPECT_EQ(CountRows(*conn_, t), 3);
    // The connection is still usable after a failed script.
    EXPECT_TRUE(conn_->Query("SELECT 1 AS one").ok());
}

// A row has 40 values, so 2500 rows need 100,000, while a prepared statement can hold at most
// 65,535 placeholders. One statement has room for 1638 such rows, so InsertAll cannot bind them
// all at once.
TEST_F(MySqlTest, InsertAllOfWideRowsStaysUnderTheServersArgumentLimit) {
    std::string cols = "id INT PRIMARY KEY";
    for (int c = 0; c < 39; ++c) cols += ", c" + std::to_string(c) + " INT";
    const std::string t = Table(cols);
    Json rows = Json::array();
    for (int i = 0; i < 2500; ++i) {
        Json r = Json::object();
        r["id"] = i;
        for (int c = 0; c < 39; ++c) r["c" + std::to_string(c)] = c;
        rows.push_back(std::move(r));
    }
    auto n = conn_->NewQuery().Table(t).InsertAll(rows);
    ASSERT_TRUE(n.ok()) << n.err().Error();
    // The result is the total for the whole call, however the rows were sent.
    EXPECT_EQ(*n, 2500);
}

TEST_F(MySqlTest, SharedConnectionServesManyThreads) {
    const std::string t = Table("id INT AUTO_INCREMENT PRIMARY KEY, th INT");
    // The workers count failures here and the main thread asserts once they have joined. It is
    // atomic because eight threads may add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th) {
        // th is captured by value because the loop changes it while the threads run; the rest
        // outlives them thanks to the joins below.
        threads.emplace_back([&, th] {
            for (int i = 0; i < 50; ++i) {
                // The builder carries state between calls, so a thread makes its own; only the
                // connection is shared.
                auto q = conn_->NewQuery();
                auto id = q.Table(t).Insert(Json{{"th", th}});
                if (!id.ok() || *id <= 0) ++failures;
                auto mine = q.Where("th", th).Count(true);
                // After insert i a thread must count i + 1 rows of its own, even if the count runs
                // on another server connection. The filter on th keeps the other threads' rows
                // out.
                if (!mine.ok() || *mine != i + 1) ++failures;
            }
        });
    }
    for (auto& x : threads) x.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 50 inserts each.
    EXPECT_EQ(CountRows(*conn_, t), 400);
}

TEST(MySqlUnreachable, OpeningSucceedsAndStatementsFailWithoutHanging) {
    // The time-outs are shared by the whole process, so they are shortened for this test and put
    // back at its end.
    const MySqlTimeouts saved = GetMySqlTimeouts();
    SetMySqlTimeouts({1, 1, 1});
    pl::testing::LoopbackListener silent(8);  // accepts and never answers
    // The silent listener waits out the time-outs; port 1 refuses at once.
    for (int port : {silent.port(), 1}) {
        SCOPED_TRACE(port);
        auto conn = NewMySql("127.0.0.1", port, "u", "secret-password", "db", "");
        // Opening succeeds though no server answers; the failure appears with the first statement.
        ASSERT_TRUE(conn.ok()) << conn.err().Error();
        auto r = (*conn)->Query("SELECT 1");
        ASSERT_FALSE(r.ok());
        // Error texts may end up in logs or on screen, so the password must not be in them.
        EXPECT_EQ(r.err().Error().find("secret-password"), std::string::npos);
        EXPECT_FALSE((*conn)->Begin().ok());
        (*conn)->Close();
    }
    // 70000 is above the highest port, 65535, so this is refused when opening, without an attempt
    // to connect first showing it.
    auto bad = NewMySql("127.0.0.1", 70000, "u", "p", "db", "");
    EXPECT_FALSE(bad.ok());
    SetMySqlTimeouts(saved);
}

}  // namespace
}  // namespace pl::db
