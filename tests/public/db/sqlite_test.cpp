// Real SQLite files: value types, transactions, scripts, batches and the builder's statements.
#include "public/db/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/db/query.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::db {
namespace {

// Gives each test its own database file in a temporary home, with one connection using the prefix
// pl_. Tests that need to see what is really committed open a second connection to the same file
// through Other().
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = home_.Home("data/test.db");
        // SQLite creates a missing database file but not its directory, so the directory has to be
        // there before the first statement.
        common::MkdirAll(home_.Home("data"));
        auto r = NewSqlite(path_, "pl_");
        ASSERT_TRUE(r.ok()) << r.err().Error();
        conn_ = *r;
    }
    void TearDown() override {
        // TearDown() also runs after a failed SetUp(), when conn_ is still null. One test has
        // closed the connection itself by then, so Close() has to bear a second call.
        if (conn_) conn_->Close();
    }
    std::shared_ptr<Sqlite> Other() { return *NewSqlite(path_, "pl_"); }
    // Returns -1 when the query fails, so a comparison with an expected count fails too and no
    // missing row is read. The table name goes in as it is, with its prefix.
    int64_t CountRows(Connection& c, const std::string& table) {
        auto r = c.Query("SELECT COUNT(*) AS n FROM " + table);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() && !r->empty() ? (*r)[0]["n"].get<int64_t>() : -1;
    }
    // A failed assertion in here leaves just this helper: the test is marked as failed but goes on
    // with its next line.
    void Exec(const std::string& sql) {
        auto r = conn_->Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    }

    // Members are destroyed in reverse order, so the temporary home, declared first, outlives the
    // connection that uses a file in it.
    pl::testing::TempHome home_;
    std::string path_;
    std::shared_ptr<Sqlite> conn_;
};

// NewSqlite() in SetUp() has not touched the disk yet; the file appears with the first statement.
TEST_F(SqliteTest, FileIsCreatedByTheFirstStatementAndValuesKeepTheirKinds) {
    EXPECT_FALSE(common::PathExists(path_));
    Exec("CREATE TABLE pl_v (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)");
    EXPECT_TRUE(common::PathExists(path_));
    EXPECT_EQ(pl::testing::FileMode(path_), 0600u);  // password digests live in such files
    auto q = conn_->NewQuery();
    Json row = Json::object();
    row["i"] = 42;
    row["r"] = 3.5;
    row["t"] = "text";
    // The zero byte in the middle shows that the value is carried by its length and not cut like a
    // C string.
    row["b"] = Json::binary({'b', 'y', 0, 't'});
    row["n"] = nullptr;
    auto id = q.Table("v").Insert(row);
    ASSERT_TRUE(id.ok()) << id.err().Error();
    EXPECT_EQ(*id, 1);

    // The same row is read with and without a bound argument, and both ways must return the same
    // value kinds.
    for (bool with_args : {false, true}) {
        auto rows = with_args ? conn_->Query("SELECT * FROM pl_v WHERE i = ?", {42}) : conn_->Query("SELECT * FROM pl_v");
        ASSERT_TRUE(rows.ok()) << rows.err().Error();
        ASSERT_EQ(rows->size(), 1u);
        const Json& r = (*rows)[0];
        EXPECT_TRUE(r["i"].is_number_integer());
        EXPECT_EQ(r["i"], 42);
        EXPECT_TRUE(r["r"].is_number_float());
        EXPECT_EQ(r["r"], 3.5);
        EXPECT_EQ(r["t"], "text");
        EXPECT_EQ(r["b"], std::string("by\0t", 4));  // a BLOB comes back as text
        EXPECT_TRUE(r["n"].is_null());
    }
    // No match is an empty list and not null, so callers can iterate over the result without a
    // check.
    auto none = conn_->Query("SELECT * FROM pl_v WHERE i = ?", {0});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_array());
    EXPECT_TRUE(none->empty());
}

TEST_F(SqliteTest, DatabaseAndItsLogFilesArePrivate) {
    // Files left readable by an older run are narrowed at the first statement.
    conn_->Close();
    ASSERT_FALSE(common::WriteFileAtomic(path_, "", 0644));
    ASSERT_FALSE(common::WriteFileAtomic(path_ + "-wal", "", 0644));
    conn_ = Other();
    // WAL mode is what makes SQLite create the -wal and -shm files beside the database, whose
    // modes are checked below.
    Exec("PRAGMA journal_mode=wal");
    Exec("CREATE TABLE pl_users (id INTEGER, md5_passwd TEXT)");
    Exec("INSERT INTO pl_users VALUES (1, 'digest')");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        ASSERT_TRUE(common::PathExists(path_ + suffix));
        EXPECT_EQ(pl::testing::FileMode(path_ + suffix), 0600u);
    }
}

// Creating the connection succeeds even for a directory that does not exist; the error comes with
// the first use. SetDbFile() behaves differently: it refuses a missing file at once and leaves
// DbFile empty.
TEST_F(SqliteTest, UnusableLocationFailsAtTheFirstStatement) {
    auto bad = NewSqlite(home_.Home("no/such/dir/x.db"), "");
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE((*bad)->Query("SELECT 1").ok());
    EXPECT_FALSE((*bad)->Begin().ok());

    Sqlite s;
    auto e = s.SetDbFile(home_.Home("missing.db"));
    EXPECT_EQ(e.Error(), "错误：指定数据库文件 " + home_.Home("missing.db") + " 不存在");
    EXPECT_EQ(s.DbFile, "");
}

// A closed connection does not quietly open the file again, although the file is still there.
TEST_F(SqliteTest, ClosedConnectionRefusesStatements) {
    Exec("CREATE TABLE pl_c (a INTEGER)");
    conn_->Close();
    EXPECT_FALSE(conn_->Exec("INSERT INTO pl_c VALUES (1)").ok());
    EXPECT_FALSE(conn_->Begin().ok());
}

// Transactions do not nest. A second Begin() is refused but leaves the open transaction alone, so
// the Commit() after it still succeeds.
TEST_F(SqliteTest, TransactionErrorsOfTheBracket) {
    EXPECT_EQ(conn_->Commit().Error(), "事务未开启");
    EXPECT_EQ(conn_->Rollback().Error(), "事务未开启");
    ASSERT_FALSE(conn_->Begin());
    EXPECT_TRUE(conn_->InTransaction());
    EXPECT_EQ(conn_->Begin().Error(), "当前事务未结束");
    EXPECT_FALSE(conn_->Commit());
    EXPECT_FALSE(conn_->InTransaction());
    EXPECT_EQ(conn_->Commit().Error(), "事务未开启");
}

// Builders made from the connection take part in its open transaction, while a second connection
// to the same file shows what has been committed.
TEST_F(SqliteTest, RollbackUndoesAndTheTransactionSeesItsOwnChanges) {
    Exec("CREATE TABLE pl_t (id INTEGER PRIMARY KEY, name TEXT)");
    Exec("INSERT INTO pl_t (id, name) VALUES (1, 'a'), (2, 'b')");
    auto other = Other();

    ASSERT_FALSE(conn_->Begin());
    auto q = conn_->NewQuery();
    ASSERT_TRUE(q.Table("t").Where("id", 1).Update(Json{{"name", "changed"}}).ok());
    ASSERT_TRUE(q.Where("id", 2).Delete().ok());
    ASSERT_TRUE(q.Insert(Json{{"id", 3}, {"name", "c"}}).ok());
    ASSERT_TRUE(q.Insert(Json{{"id", 4}, {"name", "d"}}).ok());
    // Through the transaction's connection the changes are there; elsewhere not yet.
    EXPECT_EQ(*q.Where("id", 1).Value("name"), "changed");
    // Two rows, less one deleted, plus two inserted makes 3 inside the transaction; the other
    // connection still counts the first 2.
    EXPECT_EQ(CountRows(*conn_, "pl_t"), 3);
    EXPECT_EQ(CountRows(*other, "pl_t"), 2);
    EXPECT_EQ(*other->NewQuery().Table("t").Where("id", 1).Value("name"), "a");
    ASSERT_FALSE(conn_->Rollback());

    auto rows = conn_->Query("SELECT id, name FROM pl_t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(JsonDump(*rows), R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])");

    ASSERT_FALSE(conn_->Begin());
    ASSERT_TRUE(conn_->Exec("DELETE FROM pl_t WHERE id = ?", false, {1}).ok());
    ASSERT_FALSE(conn_->Commit());
    // After the commit the delete shows on the second connection as well: 2 rows less 1.
    EXPECT_EQ(CountRows(*other, "pl_t"), 1);
    other->Close();
}

// SQLite refuses to change to WAL or to change the synchronous setting inside a transaction, yet
// schema code issues both after Begin(). The connection has to make them work there and still undo
// the tables on rollback.
TEST_F(SqliteTest, SchemaBracketRunsPragmasAndRollsBackItsTables) {
    // Rollback must come first: a committed pl_s would remain in the file, and the rollback pass
    // would then find a table where it expects none.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ASSERT_FALSE(conn_->Begin());
        auto wal = conn_->Query("PRAGMA journal_mode=wal");
        ASSERT_TRUE(wal.ok()) << wal.err().Error();
        ASSERT_TRUE(conn_->Exec("PRAGMA synchronous=0").ok());
        auto sync = conn_->Query("PRAGMA synchronous");
        ASSERT_TRUE(sync.ok());
        EXPECT_EQ((*sync)[0]["synchronous"], 0);
        // One call carries two statements with a comment between them, and both have to run.
        ASSERT_TRUE(conn_->Exec("CREATE TABLE IF NOT EXISTS pl_s (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);\n"
                                "-- the index\nCREATE INDEX IF NOT EXISTS s_x ON pl_s (x);")
                        .ok());
        ASSERT_TRUE(conn_->Exec("INSERT INTO pl_s (x) VALUES ('v')").ok());
        ASSERT_FALSE(commit ? conn_->Commit() : conn_->Rollback());
        auto tables = conn_->Query("SELECT name FROM sqlite_master WHERE name = 'pl_s'");
        ASSERT_TRUE(tables.ok());
        EXPECT_EQ(tables->size(), commit ? 1u : 0u);
        // The journal mode is stored in the file, so a fresh connection sees wal even after the
        // rolled-back pass.
        auto mode = Other()->Query("PRAGMA journal_mode");
        ASSERT_TRUE(mode.ok());
        EXPECT_EQ((*mode)[0]["journal_mode"], "wal");
    }
}

// A script outside a transaction is not undone as a whole: the row inserted before the error
// stays, and the statement after it is not run, which leaves a count of 1.
TEST_F(SqliteTest, ScriptStopsAtItsFailingStatement) {
    auto r = conn_->Exec("CREATE TABLE pl_a (x INTEGER); INSERT INTO pl_a VALUES (1); INSERT INTO nowhere VALUES (2); "
                         "INSERT INTO pl_a VALUES (3);");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Error().find("no such table: nowhere"), std::string::npos);
    EXPECT_EQ(CountRows(*conn_, "pl_a"), 1);
}

TEST_F(SqliteTest, InsertAllKeepsTheBatchesBeforeAFailure) {
    Exec("CREATE TABLE pl_b (a INTEGER UNIQUE, b TEXT)");
    auto q = conn_->NewQuery();
    q.Table("b");
    Json rows = Json::array();
    for (int i = 0; i < 4500; ++i) rows.push_back(Json{{"a", i}, {"b", "x"}});
    auto ok = q.InsertAll(rows);
    ASSERT_TRUE(ok.ok()) << ok.err().Error();
    EXPECT_EQ(*ok, 4500);
    EXPECT_EQ(*q.Truncate(), 4500);  // DELETE FROM on SQLite reports the rows it removed
    EXPECT_EQ(CountRows(*conn_, "pl_b"), 0);

    // Index 4200 lies in the third batch, rows 4000 to 4499, and the value 100 was already
    // inserted by the first. That batch is one statement, so it fails completely, its 200 good
    // leading rows included, and 2 times 2000 rows remain.
    rows[4200]["a"] = 100;  // the third batch hits the unique key
    auto failed = q.InsertAll(rows);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.value(), 4000);
    EXPECT_EQ(CountRows(*conn_, "pl_b"), 4000);

    // A missing column of a later row is null; IGNORE skips the duplicates.
    auto more = q.InsertAll(Json::array({Json{{"a", 9001}, {"b", "y"}}, Json{{"a", 9002}}, Json{{"a", 1}}}), "ignore");
    ASSERT_TRUE(more.ok()) << more.err().Error();
    // 9001 and 9002 are new, while 1 is already there from the first batch and is skipped, so 2
    // rows count as written.
    EXPECT_EQ(*more, 2);
    EXPECT_TRUE(q.Where("a", 9002).Value("b")->is_null());
}

TEST_F(SqliteTest, ConditionsMatchTheRightRows) {
    Exec("CREATE TABLE pl_w (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, create_time INTEGER)");
    Exec("CREATE INDEX w_grp ON pl_w (grp)");
    auto q = conn_->NewQuery();
    q.Table("w");
    Json rows = Json::array();
    // i % 3 spreads the 30 rows evenly, ten to each grp, and create_time runs from 101 to 130. Row
    // 7 has the name with the apostrophe that the quoting check looks for.
    for (int i = 1; i <= 30; ++i)
        rows.push_back(Json{{"id", i}, {"name", i == 7 ? "it's" : "n" + std::to_string(i)}, {"grp", i % 3}, {"create_time", 100 + i}});
    ASSERT_TRUE(q.InsertAll(rows).ok());

    auto between = q.WhereBetween("create_time", 105, 107).Select();
    ASSERT_TRUE(between.ok());
    EXPECT_EQ(between->size(), 3u);  // both bounds included

    // An empty IN list becomes the condition 0 and matches nothing; an empty NOT IN becomes 1 and
    // matches all 30 rows.
    EXPECT_EQ(q.WhereIn("id", Json::array()).Select()->size(), 0u);
    EXPECT_EQ(q.WhereNotIn("id", Json::array()).Select()->size(), 30u);

    // Long lists go into the text; the apostrophe survives SQLite's quoting.
    Json names = Json::array();
    // With the apostrophe name the list has 64001 entries, above the number that is still bound.
    // None of the zz names exists, so the single hit must be row 7.
    for (int i = 0; i < 64000; ++i) names.push_back("zz" + std::to_string(i));
    names.push_back("it's");
    auto hit = q.WhereIn("name", names).Select();
    ASSERT_TRUE(hit.ok()) << hit.err().Error();
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0]["id"], 7);
    Json ids = Json::array();
    // 63999 ids is the longest list that is still bound, so the SQLite in use has to accept that
    // many parameters. The ids 0 to 63998 cover all 30 rows.
    for (int i = 0; i < 63999; ++i) ids.push_back(i);
    EXPECT_EQ(q.WhereIn("id", ids).Count(true).value(), 30);

    // Count ignores grouping and limit; paging keeps the conditions.
    q.Where("grp", 1).Group("grp").Limit({2});
    // Ids 1, 4, up to 28 have grp 1, which makes 10. The select after it does apply the grouping
    // and folds them into one row, below the limit of 2.
    EXPECT_EQ(*q.Count(), 10);
    auto page = q.Select();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size(), 1u);

    // SQLite fails a statement whose INDEXED BY names an index it cannot use, so the index w_grp
    // created above is needed here.
    EXPECT_EQ(q.ForceIndex("w_grp").Where("grp", 2).Count(true).value(), 10);
    EXPECT_TRUE(q.Where("name", "it's").Exists());
    EXPECT_FALSE(q.Where("name", "nobody").Exists());
    auto missing = conn_->NewQuery();
    EXPECT_FALSE(missing.Table("nothing").Exists());  // a database error is false

    // The parentheses keep the inner OR from escaping the grp condition: grp = 0 AND (1 AND id = 3
    // OR id = 6). Both 3 and 6 are in grp 0, hence two rows.
    auto nest = q.Where("grp", 0).WhereNest([](Query& n) { n.Where("id", 3).WhereOr("id", 6); }).Select();
    ASSERT_TRUE(nest.ok());
    EXPECT_EQ(nest->size(), 2u);
}

TEST_F(SqliteTest, UpsertClauseUpdatesTheExistingRow) {
    Exec("CREATE TABLE pl_u (k TEXT PRIMARY KEY, hits INTEGER NOT NULL DEFAULT 0)");
    auto q = conn_->NewQuery();
    q.Table("u");
    // Duplicate() has to be repeated in each round, because every insert resets the options. The
    // first round stores hits 1, and the two conflicts add 1 each, giving 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Duplicate({{"hits", "hits + 1"}}).Insert(Json{{"k", "a"}, {"hits", 1}}).ok());
    EXPECT_EQ(*q.Where("k", "a").Value("hits"), 3);
}

TEST_F(SqliteTest, SharedConnectionServesManyThreads) {
    Exec("CREATE TABLE pl_m (id INTEGER PRIMARY KEY AUTOINCREMENT, t INTEGER)");
    Exec("PRAGMA journal_mode=wal");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // A builder holds the options of its statement, so each thread makes its own; just
                // the connection is shared.
                auto q = conn_->NewQuery();
                if (!q.Table("m").Insert(Json{{"t", t}}).ok()) ++failures;
                if (!q.Where("t", t).Count(true).ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads times 100 inserts; a lost write would show here even if no call had reported an
    // error.
    EXPECT_EQ(CountRows(*conn_, "pl_m"), 800);
}

// Every handle gets the console's settings, also the ones a private connection takes (synchronous
// writes left on cost a disk flush per write); statements kept prepared follow a changed table.
TEST_F(SqliteTest, EveryHandleHasItsSettingsAndKeptStatementsFollowTableChanges) {
    Exec("CREATE TABLE pl_s (a INTEGER)");
    // Fresh connections are opened each time, since the synchronous setting belongs to a handle
    // and is not stored in the file.
    for (int i = 0; i < 3; ++i) {
        auto other = Other();
        auto r = other->Query("PRAGMA synchronous");
        ASSERT_TRUE(r.ok()) << r.err().Error();
        EXPECT_EQ((*r)[0]["synchronous"], 0);
        other->Close();
    }
    const std::string insert = "INSERT INTO pl_s VALUES (?)";
    const std::string select = "SELECT * FROM pl_s ORDER BY a";
    ASSERT_TRUE(conn_->Exec(insert, false, {1}).ok());
    ASSERT_EQ(conn_->Query(select)->size(), 1u);
    Exec("ALTER TABLE pl_s ADD COLUMN b TEXT DEFAULT 'x'");
    // The table now has two columns, so a single value no longer fits. The failure shows that the
    // kept statement was not run in its old form, and no row with a = 2 appears later.
    EXPECT_FALSE(conn_->Exec(insert, false, {2}).ok());  // prepared again: two columns now
    auto rows = conn_->Query(select);
    ASSERT_TRUE(rows.ok()) << rows.err().Error();
    EXPECT_EQ(JsonDump(*rows), R"([{"a":1,"b":"x"}])");
    // A bound text is the caller's: a kept statement never shows an earlier call's value.
    ASSERT_TRUE(conn_->Exec("INSERT INTO pl_s (a, b) VALUES (?, ?)", false, {3, "three"}).ok());
    // The same SQL text as the line before, now with null for b: a binding left over from the
    // previous call would put "three" into row 4.
    ASSERT_TRUE(conn_->Exec("INSERT INTO pl_s (a, b) VALUES (?, ?)", false, {4, nullptr}).ok());
    EXPECT_EQ(JsonDump(*conn_->Query(select)), R"([{"a":1,"b":"x"},{"a":3,"b":"three"},{"a":4,"b":null}])");
}

}  // namespace
}  // namespace pl::db

namespace pl::db {
namespace {

// A private in-memory database exists inside one handle, so a second handle would see an empty
// one. All threads therefore take turns on the same handle, and an open transaction holds it until
// it ends.
TEST(SqliteMemory, InMemoryDatabaseIsOneHandleSharedInTurn) {
    auto conn = *NewSqlite(":memory:", "");
    ASSERT_TRUE(conn->Exec("CREATE TABLE m (t INTEGER)").ok());
    ASSERT_FALSE(conn->Begin());
    ASSERT_TRUE(conn->Exec("INSERT INTO m VALUES (0)").ok());
    std::thread other([&] {  // waits for the transaction's handle, then sees its committed row
        auto r = conn->Query("SELECT COUNT(*) AS n FROM m");
        EXPECT_TRUE(r.ok());
        if (r.ok()) {
            EXPECT_EQ((*r)[0]["n"], 1);
        }
    });
    // Gives the other thread time to issue its query while the transaction is still open. The
    // expected count is the same if it starts later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The commit has to come before the join: the other thread waits for the handle this
    // transaction holds, so joining first would never return.
    ASSERT_FALSE(conn->Commit());
    other.join();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(conn->Exec("INSERT INTO m VALUES (1)").ok());
        });
    for (auto& th : threads) th.join();
    // One row from the transaction plus 4 threads times 50 inserts makes 201.
    EXPECT_EQ((*conn->Query("SELECT COUNT(*) AS n FROM m"))[0]["n"], 201);
    conn->Close();
}

}  // namespace
}  // namespace pl::db
