// The builder's SQL texts and arguments, for both dialects, against a recording connection.
#include "public/db/query.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "db_test_support.h"

namespace pl::db {
namespace {

using pl::testing::RecordingConnection;

// Renders recorded arguments as compact JSON so a whole list compares with one string. Kinds stay
// visible, because text keeps its quotes: a number and a text give [3,"x"].
std::string ArgsText(const Args& args) { return JsonDump(Json(args), false); }

// One row of the golden table. There are two SQL texts but a single args string, so a case fits
// here only if both dialects bind the same values in the same order.
struct SqlCase {
    const char* name;
    std::function<void(Query&)> run;  // on a builder set on table "users" (prefix "pl_")
    const char* mysql;
    const char* sqlite;  // nullptr: same as mysql
    const char* args;
    // While this is true the runner sends a bare Select() afterwards and expects no leftover
    // conditions. The Count() case sets it to false, because Count() without an argument keeps the
    // options.
    bool resets = true;  // the statement resets the options
};

// Builds a row object from key and value pairs; a repeated key overwrites the earlier value. The
// order of the pairs does not reach the SQL: the insert case passes name, then age, and expects
// (`age`,`name`).
Json Row(std::initializer_list<std::pair<const char*, Json>> items) {
    Json r = Json::object();
    for (const auto& [k, v] : items) r[k] = v;
    return r;
}

// Built once, on the first call, and shared by reference after that. The WHERE texts start with 1
// so that every condition can be appended as " AND ..." or " OR ...". That is also why an OR that
// comes first matches every row: WHERE 1 OR id = ?.
const std::vector<SqlCase>& Cases() {
    static const std::vector<SqlCase> cases = {
        {"plain select", [](Query& q) { q.Select(); }, "SELECT * FROM pl_users WHERE 1", nullptr, "[]"},
        {"bare plain column", [](Query& q) { q.Where("sid", "a1").Select(); },
         "SELECT * FROM pl_users WHERE 1 AND `sid` = ?", nullptr, R"(["a1"])"},
        {"bare qualified column", [](Query& q) { q.Where("a.sid", 1).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND a.sid = ?", nullptr, "[1]"},
        {"condition with placeholder", [](Query& q) { q.Where("id > ?", 5).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND id > ?", nullptr, "[5]"},
        {"condition without arguments", [](Query& q) { q.Where("id > 5").Select(); },
         "SELECT * FROM pl_users WHERE 1 AND id > 5", nullptr, "[]"},
        {"OR inside is grouped", [](Query& q) { q.Where("a = ? OR b = ?", 1, 2).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND (a = ? OR b = ?)", nullptr, "[1,2]"},
        {"OR inside a name is grouped too", [](Query& q) { q.Where("order_id = ?", 3).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND (order_id = ?)", nullptr, "[3]"},
        {"bare name holding OR", [](Query& q) { q.Where("order_id", 3).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND (`order_id` = ?)", nullptr, "[3]"},
        {"one list argument is the arguments", [](Query& q) { q.Where("id IN (?,?)", Json::array({1, 2})).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND id IN (?,?)", nullptr, "[1,2]"},
        {"chained AND and OR",
         [](Query& q) { q.Where("sid", "s").Where("status=?", 1).WhereOr("id > 5").Select(); },
         "SELECT * FROM pl_users WHERE 1 AND `sid` = ? AND status=? OR id > 5", nullptr, R"(["s",1])"},
        {"OR first matches everything", [](Query& q) { q.WhereOr("id = ?", 1).Select(); },
         "SELECT * FROM pl_users WHERE 1 OR id = ?", nullptr, "[1]"},
        {"IN over nothing", [](Query& q) { q.WhereIn("id", Json::array()).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND 0", nullptr, "[]"},
        {"NOT IN over nothing", [](Query& q) { q.WhereNotIn("id", Json::array()).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND 1", nullptr, "[]"},
        {"IN of null is empty", [](Query& q) { q.WhereIn("id", nullptr).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND 0", nullptr, "[]"},
        {"IN and NOT IN, AND and OR",
         [](Query& q) {
             // Each list element gets its own placeholder, and the arguments follow the order of
             // the calls: 1,2 then "a", then 3, then 4,5. Unlike Where(), the IN conditions write
             // a plain column name without backticks.
             q.WhereIn("id", std::vector<int>{1, 2}).WhereNotIn("u.type", Json::array({"a"})).WhereInOr("x", Json::array({3}))
                 .WhereNotInOr("y", Json::array({4, 5}))
                 .Select();
         },
         "SELECT * FROM pl_users WHERE 1 AND id IN (?,?) AND u.type NOT IN (?) OR x IN (?) OR y NOT IN (?,?)", nullptr,
         R"([1,2,"a",3,4,5])"},
        {"range", [](Query& q) { q.WhereBetween("create_time", 10, 20).WhereBetweenOr("a.t", Json::array({1, 2})).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND (`create_time` >= ? AND `create_time` <= ?) OR (a.t >= ? AND a.t <= ?)",
         nullptr, "[10,20,1,2]"},
        {"nested group",
         [](Query& q) { q.Where("a", 1).WhereNest([](Query& n) { n.Where("b", 2).WhereOr("c", 3); }).Select(); },
         "SELECT * FROM pl_users WHERE 1 AND `a` = ? AND (1 AND `b` = ? OR `c` = ?)", nullptr, "[1,2,3]"},
        {"joins bind their arguments first",
         [](Query& q) {
             // Placeholders are positional and the JOIN text stands before WHERE, so the join
             // arguments 7, 8, 9 must be bound before the 1, although Where() was called first.
             // The join type is trimmed and upper-cased, and "cross" comes out as LEFT JOIN. The
             // null argument adds nothing and the list after it is spread into 8 and 9.
             q.TableWithoutPrefix("pl_users u")
                 .Field({"u.id", "r.name"})
                 .Where("u.id > ?", 1)
                 .Join(" inner ", "role r", "r.id = u.rid AND r.x = ?", 7)
                 .Join("cross", "user_role ur", "ur.uid = u.id AND ur.role IN (?,?)", nullptr, Json::array({8, 9}))
                 .Select();
         },
         "SELECT u.id, r.name FROM pl_users u INNER JOIN pl_role r ON r.id = u.rid AND r.x = ? LEFT JOIN pl_user_role ur "
         "ON ur.uid = u.id AND ur.role IN (?,?) WHERE 1 AND u.id > ?",
         nullptr, "[7,8,9,1]"},
        {"fields quoted when plain",
         [](Query& q) { q.Field({"id", "name", "count(*) AS n", "`x`"}).AddField({"id", "age", "`x`"}).Select(); },
         "SELECT `id`, `name`, count(*) AS n, `x`, `age` FROM pl_users WHERE 1", nullptr, "[]"},
        {"order directions", [](Query& q) { q.Order("id", "down").Order("name", "desc").Sort("t", " asc").Select(); },
         "SELECT * FROM pl_users WHERE 1 ORDER BY id ASC, name DESC, t ASC", nullptr, "[]"},
        {"limit one number", [](Query& q) { q.Limit({10}).Select(); }, "SELECT * FROM pl_users WHERE 1 LIMIT 10",
         nullptr, "[]"},
        {"limit offset and count", [](Query& q) { q.Limit({20, 10, 99}).Select(); },
         "SELECT * FROM pl_users WHERE 1 LIMIT 20,10", nullptr, "[]"},
        {"empty limit clears", [](Query& q) { q.Limit({5}).Limit({}).Select(); }, "SELECT * FROM pl_users WHERE 1",
         nullptr, "[]"},
        {"group and having",
         [](Query& q) { q.Field({"host"}).Group("host, ip").Having("COUNT(*) > 1").Having("MAX(id) < 9").Select(); },
         "SELECT `host` FROM pl_users WHERE 1 GROUP BY host, ip HAVING COUNT(*) > 1 AND MAX(id) < 9", nullptr, "[]"},
        {"index hint", [](Query& q) { q.ForceIndex("idx_a").Where("a", 1).Select(); },
         "SELECT * FROM pl_users FORCE INDEX (`idx_a`) WHERE 1 AND `a` = ?",
         "SELECT * FROM pl_users INDEXED BY `idx_a` WHERE 1 AND `a` = ?", "[1]"},
        {"empty index name adds nothing", [](Query& q) { q.ForceIndex("").Select(); }, "SELECT * FROM pl_users WHERE 1",
         nullptr, "[]"},
        {"find replaces the limit", [](Query& q) { q.Limit({5, 5}).Find(); },
         "SELECT * FROM pl_users WHERE 1 LIMIT 1", nullptr, "[]"},
        {"value selects the one column", [](Query& q) { q.Field({"a", "b"}).Value("name"); },
         "SELECT `name` FROM pl_users WHERE 1 LIMIT 1", nullptr, "[]"},
        {"count ignores group, having, order and limit",
         [](Query& q) { q.ForceIndex("i").Where("a", 1).Group("b").Having("x").Order("c").Limit({5}).Count(); },
         "SELECT COUNT(*) AS `__PL_COUNT__` FROM pl_users FORCE INDEX (`i`) WHERE 1 AND `a` = ?",
         "SELECT COUNT(*) AS `__PL_COUNT__` FROM pl_users INDEXED BY `i` WHERE 1 AND `a` = ?", "[1]", false},
        {"exists without index hint", [](Query& q) { q.ForceIndex("i").Where("a", 1).Order("id", "desc").Exists(); },
         "SELECT EXISTS(SELECT * FROM pl_users WHERE 1 AND `a` = ? ORDER BY id DESC LIMIT 1) AS `__PL_EXISTS__`",
         nullptr, "[1]"},
        {"insert", [](Query& q) { q.Where("x", 1).Insert(Row({{"name", "x"}, {"age", 3}})); },
         "INSERT INTO pl_users (`age`,`name`) VALUES (?,?)", nullptr, R"([3,"x"])"},
        {"insert ignore", [](Query& q) { q.Insert(Row({{"a", 1}}), " ignore "); },
         "INSERT IGNORE INTO pl_users (`a`) VALUES (?)", "INSERT OR IGNORE INTO pl_users (`a`) VALUES (?)", "[1]"},
        {"insert replace", [](Query& q) { q.Insert(Row({{"a", 1}}), "Replace"); },
         "REPLACE INTO pl_users (`a`) VALUES (?)", "INSERT OR REPLACE INTO pl_users (`a`) VALUES (?)", "[1]"},
        {"other insert mode is a plain insert", [](Query& q) { q.Insert(Row({{"a", 1}}), "upsert"); },
         "INSERT INTO pl_users (`a`) VALUES (?)", nullptr, "[1]"},
        {"insert with upsert clause",
         [](Query& q) { q.Duplicate({{"ext1", "values(`ext1`)"}, {"hit", "hit + 1"}}).Insert(Row({{"a", 1}})); },
         "INSERT INTO pl_users (`a`) VALUES (?) ON DUPLICATE KEY UPDATE `ext1` = values(`ext1`), `hit` = hit + 1",
         "INSERT INTO pl_users (`a`) VALUES (?) ON CONFLICT DO UPDATE SET `ext1` = values(`ext1`), `hit` = hit + 1",
         "[1]"},
        {"empty upsert map changes nothing", [](Query& q) { q.Duplicate({}).Insert(Row({{"a", 1}})); },
         "INSERT INTO pl_users (`a`) VALUES (?)", nullptr, "[1]"},
        {"a row key cannot end its quotes", [](Query& q) { q.Insert(Row({{"a`) VALUES (1); --", 1}})); },
         "INSERT INTO pl_users (`a``) VALUES (1); --`) VALUES (?)", nullptr, "[1]"},
        {"update, limit only on MySQL",
         [](Query& q) { q.Where("id", 1).Limit({1}).Join("left", "x", "1").Update(Row({{"name", "y"}})); },
         "UPDATE pl_users SET `name` = ? WHERE 1 AND `id` = ? LIMIT 1", "UPDATE pl_users SET `name` = ? WHERE 1 AND `id` = ?",
         R"(["y",1])"},
        {"update with a raw expression",
         [](Query& q) {
             // A raw expression replaces the row's value for the same column, so "ignored" is
             // never bound. Raw arguments come after the plain values and before those of the
             // condition, following the text: "y", "v", 1.
             q.Where("id", 1).Update(Row({{"name", "y"}, {"ext1", "ignored"}}),
                                     RawColumns{{"ext1", Raw{"IF(`ext1` = '', ?, `ext1`)", {"v"}}},
                                                {"hits", Raw{"hits + 1", {}}}});
         },
         "UPDATE pl_users SET `name` = ?, `ext1` = IF(`ext1` = '', ?, `ext1`), `hits` = hits + 1 WHERE 1 AND `id` = ?",
         nullptr, R"(["y","v",1])"},
        {"set one value", [](Query& q) { q.SetValue("status", 0); }, "UPDATE pl_users SET `status` = ? WHERE 1", nullptr,
         "[0]"},
        {"delete, limit only on MySQL", [](Query& q) { q.Where("id", 1).Limit({2}).Delete(); },
         "DELETE FROM pl_users WHERE 1 AND `id` = ? LIMIT 2", "DELETE FROM pl_users WHERE 1 AND `id` = ?", "[1]"},
        {"truncate ignores conditions", [](Query& q) { q.Where("a", 1).Truncate(); }, "TRUNCATE TABLE pl_users",
         "DELETE FROM pl_users", "[]"},
        {"table without prefix", [](Query& q) { q.TableWithoutPrefix("users").Select(); }, "SELECT * FROM users WHERE 1",
         nullptr, "[]"},
    };
    return cases;
}

// Runs every case once per dialect on its own connection and builder, so no option or recorded
// call can leak from one case into the next.
TEST(QueryBuilder, GoldenSqlOfBothDialects) {
    for (const auto& c : Cases()) {
        for (Dialect d : {Dialect::kMySql, Dialect::kSqlite}) {
            // Names the case and dialect in a failure message; without it a mismatch inside the
            // loops could not be traced to its table row.
            SCOPED_TRACE(std::string(c.name) + (d == Dialect::kMySql ? " [mysql]" : " [sqlite]"));
            auto conn = RecordingConnection::Make(d, "pl_");
            Query q = conn->NewQuery();
            // Set before the case runs, so cases start from pl_users and a condition of 1; some of
            // them replace the table afterwards.
            q.Table("users");
            c.run(q);
            // Stops here unless exactly one statement was sent, because the checks below read the
            // last recorded call.
            ASSERT_EQ(conn->calls.size(), 1u);
            // A null sqlite text falls back to the MySQL one, so a case spells out the second text
            // just where the dialects differ.
            const char* want = (d == Dialect::kSqlite && c.sqlite) ? c.sqlite : c.mysql;
            EXPECT_EQ(conn->last().sql, want);
            EXPECT_EQ(ArgsText(conn->last().args), c.args);
            // Every statement leaves the builder ready for the next one on the same table.
            if (!c.resets) continue;
            q.Select();
            // The table name is read from the builder, because a case may have changed it: the
            // join case leaves "pl_users u" and the last one "users".
            EXPECT_EQ(conn->last().sql, "SELECT * FROM " + q.TableName + " WHERE 1");
        }
    }
}

// The connection answers 42 to every write. What differs is the last_insert_id flag: Insert() sets
// it and returns the answer as the new id, while Update() and InsertAll() leave it off and mean a
// row count.
TEST(QueryBuilder, InsertAsksForTheNewIdOtherWritesForRowsAffected) {
    auto conn = RecordingConnection::Make(Dialect::kSqlite);
    Query q = conn->NewQuery();
    q.Table("t");
    conn->exec_result = 42;
    EXPECT_EQ(*q.Insert(Row({{"a", 1}})), 42);
    EXPECT_TRUE(conn->last().last_insert_id);
    q.Where("a", 1).Update(Row({{"a", 2}}));
    EXPECT_FALSE(conn->last().last_insert_id);
    // Even a list of one row counts as a batch, so its caller gets a number of rows and not an id.
    q.InsertAll(Json::array({Row({{"a", 1}})}));
    EXPECT_FALSE(conn->last().last_insert_id);
}

// A new builder knows its prefix but has an empty condition. Table() is what sets the condition to
// "1", the base that later conditions are appended to, so it has to come before them.
TEST(QueryBuilder, NewQueryHasNoTableAndEmptyCondition) {
    auto conn = RecordingConnection::Make(Dialect::kMySql, "pl_");
    Query q = conn->NewQuery();
    EXPECT_EQ(q.PreFix, "pl_");
    EXPECT_EQ(q.TableName, "");
    EXPECT_EQ(q.OptWhere, "");
    q.Table("x");
    EXPECT_EQ(q.TableName, "pl_x");
    EXPECT_EQ(q.OptWhere, "1");
}

// Options live in the builder between calls, so a statement that failed to clear them would filter
// the next one by conditions of the last. Failed statements must clear them as well; Count()
// without true is the exception.
TEST(QueryBuilder, OptionsResetAfterFailuresAndCountKeepsThemUnlessAsked) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    // Count() reads its number from this column alias, so the canned row has to carry the same
    // name.
    conn->rows = Json::array({Row({{"__PL_COUNT__", 3}})});

    q.Where("a", 1).Limit({5});
    EXPECT_EQ(*q.Count(), 3);
    q.Select();  // the page's select keeps the conditions of the count
    EXPECT_EQ(conn->last().sql, "SELECT * FROM t WHERE 1 AND `a` = ? LIMIT 5");

    q.Where("a", 1);
    // With true the count clears the options too, which suits a caller that has no page to select
    // afterwards.
    q.Count(true);
    q.Select();
    EXPECT_EQ(conn->last().sql, "SELECT * FROM t WHERE 1");

    // Calls are counted from 1 and fail from this number on. Two counts and two selects have run,
    // so the value is 5 and the next call already fails; 0 turns failing off again.
    conn->fail_from = conn->calls.size() + 1;
    EXPECT_FALSE(q.Where("a", 1).Select().ok());
    EXPECT_FALSE(q.Where("a", 1).Delete().ok());
    // Exists() returns a plain bool, so a database error looks the same as no matching row.
    EXPECT_FALSE(q.Where("a", 1).Exists());
    conn->fail_from = 0;
    // If any of the three failed statements had kept its condition, this text would contain `a` =
    // ? after the 1.
    q.Select();
    EXPECT_EQ(conn->last().sql, "SELECT * FROM t WHERE 1");
}

// Raw statements have their question marks counted against the arguments before anything is sent,
// so a mismatch comes back as an error and the connection records no call.
TEST(QueryBuilder, PlaceholderCountMustMatch) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    // Two placeholders meet one argument; the message names both numbers, first the required 2,
    // then the bound 1.
    auto r = q.Exec("UPDATE t SET a = ? WHERE b = ?", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Error(), "参数数量不匹配，要求绑定2个参数，实际绑定1个参数");
    // A "?" inside a string literal counts as well.
    auto s = q.RawQuery("SELECT * FROM t WHERE a = '?'");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err().Error(), "参数数量不匹配，要求绑定1个参数，实际绑定0个参数");
    EXPECT_TRUE(conn->calls.empty());
}

// Rows go out in batches of at most 2000, so 4500 rows make three statements of 2000, 2000 and 500
// rows.
TEST(QueryBuilder, InsertAllCutsBatchesAndStopsAtTheFirstFailure) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    Json rows = Json::array();
    for (int i = 0; i < 4500; ++i) rows.push_back(Row({{"a", i}, {"b", "x"}}));
    conn->exec_result = 2000;  // what the database answers per batch
    auto r = q.InsertAll(rows, "IGNORE");
    ASSERT_TRUE(r.ok());
    // The result adds up what the database answered and not the rows passed in: 3 batches times
    // 2000 is 6000, although 4500 rows were sent.
    EXPECT_EQ(*r, 6000);
    ASSERT_EQ(conn->calls.size(), 3u);
    // Two columns per row: 2000 rows bind 4000 values, and the last 500 rows bind 1000.
    EXPECT_EQ(conn->calls[0].args.size(), 4000u);
    EXPECT_EQ(conn->calls[1].args.size(), 4000u);
    EXPECT_EQ(conn->calls[2].args.size(), 1000u);
    // rfind with position 0 can match at the start alone, so this compares a prefix and leaves out
    // the long tail of value groups.
    EXPECT_EQ(conn->calls[2].sql.rfind("INSERT IGNORE INTO t (`a`, `b`) VALUES (?,?), (?,?)", 0), 0u);
    // The third batch begins at row 4000, whose a is 4000; a row lost or repeated at a batch
    // border would shift this value.
    EXPECT_EQ(conn->calls[2].args[0], 4000);

    // Clearing the record restarts the call numbers, so the 3 below means the third batch of this
    // run.
    conn->calls.clear();
    conn->fail_from = 3;
    r = q.InsertAll(rows);
    EXPECT_FALSE(r.ok());
    // The result holds a value beside its error: the rows of the two batches that went through, 2
    // times 2000. The failing call is recorded too, hence three calls and no fourth.
    EXPECT_EQ(r.value(), 4000);
    EXPECT_EQ(conn->calls.size(), 3u);
}

// One statement has one column list, and the first row decides it. The second row has no b, so
// null is bound there, and its extra c is dropped without an error: 1,2 and then 3,null.
TEST(QueryBuilder, InsertAllTakesTheColumnsOfTheFirstRow) {
    auto conn = RecordingConnection::Make(Dialect::kSqlite);
    Query q = conn->NewQuery();
    q.Table("t");
    // The upsert clause set here applies to batch inserts as well as to Insert().
    q.Duplicate({{"b", "excluded.b"}});
    ASSERT_TRUE(q.InsertAll(Json::array({Row({{"a", 1}, {"b", 2}}), Row({{"a", 3}, {"c", 9}})})).ok());
    EXPECT_EQ(conn->last().sql, "INSERT INTO t (`a`, `b`) VALUES (?,?), (?,?) ON CONFLICT DO UPDATE SET `b` = excluded.b");
    EXPECT_EQ(ArgsText(conn->last().args), "[1,2,3,null]");
}

// An empty list is a success with 0 rows, while a value that is no list, or a list whose elements
// are no rows, is an error. None of them sends a statement, and the condition set before stays in
// place for the next one.
TEST(QueryBuilder, InsertAllOfNothingOrOfNoListRunsNothingAndKeepsOptions) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t").Where("a", 1);
    auto r = q.InsertAll(Json::array());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    EXPECT_FALSE(q.InsertAll(Json("text")).ok());
    EXPECT_FALSE(q.InsertAll(Json::array({1, 2})).ok());
    EXPECT_TRUE(conn->calls.empty());
    EXPECT_EQ(q.OptWhere, "1 AND `a` = ?");
}

// MySQL takes at most 65535 placeholders in one prepared statement. 2000 rows of 40 columns would
// need 80000, so the batch has to shrink: no more than 1638 such rows fit, since 1638 times 40 is
// 65520.
TEST(QueryBuilder, InsertAllKeepsWideRowsUnderTheBindLimit) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    Json row = Json::object();
    for (int c = 0; c < 40; ++c) row["c" + std::to_string(c)] = c;
    Json rows = Json::array();
    for (int i = 0; i < 2000; ++i) rows.push_back(row);
    ASSERT_TRUE(q.InsertAll(rows).ok());
    ASSERT_EQ(conn->calls.size(), 2u);
    EXPECT_LE(conn->calls[0].args.size(), 65535u);
    // The two batches together must bind 2000 times 40 values, so the smaller batch size loses no
    // row.
    EXPECT_EQ(conn->calls[0].args.size() + conn->calls[1].args.size(), 80000u);
}

// Up to 63999 elements are bound as arguments; from 64000 on the values are written into the SQL
// text as literals. Both sides of that border are checked in each dialect.
TEST(QueryBuilder, LongInListsAreWrittenIntoTheText) {
    for (Dialect d : {Dialect::kMySql, Dialect::kSqlite}) {
        auto conn = RecordingConnection::Make(d);
        Query q = conn->NewQuery();
        q.Table("t");
        Json ids = Json::array();
        // The ids 0 to 63998 make the longest list that is still bound.
        for (int i = 0; i < 63999; ++i) ids.push_back(i);
        q.WhereIn("id", ids).Select();
        EXPECT_EQ(conn->last().args.size(), 63999u);

        // One more element makes 64000, so the argument list must now be empty and the values, the
        // negative one included, appear in the text.
        ids.push_back(-7);
        q.WhereIn("id", ids).Select();
        EXPECT_TRUE(conn->last().args.empty());
        EXPECT_NE(conn->last().sql.find(" AND id IN (0,1,2,"), std::string::npos);
        EXPECT_NE(conn->last().sql.find(",63998,-7)"), std::string::npos);

        Json texts = Json::array();
        // With the two elements added below the list has 64001 entries, enough for the written-out
        // form, and mixes texts with a number.
        for (int i = 0; i < 63999; ++i) texts.push_back("v" + std::to_string(i));
        texts.push_back("it's");
        texts.push_back(0.5);
        q.WhereNotIn("name", texts).Select();
        // The apostrophe is escaped by the dialect's own rule, with a backslash on MySQL and by
        // doubling on SQLite. The number 0.5 is written without quotes.
        const std::string want = d == Dialect::kMySql ? ",'it\\'s',0.5)" : ",'it''s',0.5)";
        EXPECT_NE(conn->last().sql.find(want), std::string::npos) << (d == Dialect::kMySql ? "mysql" : "sqlite");
        EXPECT_NE(conn->last().sql.find(" AND name NOT IN ('v0','v1',"), std::string::npos);
    }
}

// Wrong use of the builder throws a Panic at the call that is wrong; it is not returned as an
// error by the statement that follows.
TEST(QueryBuilder, CallerMistakesPanic) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    try {
        q.WhereBetween("create_time", 1, 2, 3);
        // Reached when WhereBetween() returns normally; the message is then checked in the
        // handler, which EXPECT_THROW could not do.
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "addWhereBetween() 需要绑定2个参数，当前绑定3个参数");
    }
    EXPECT_THROW(q.WhereIn("id", "not a list"), Panic);
    // 64000 numbers and one object make a list long enough to be written into the text, and there
    // an object element is refused.
    Json big = Json::array();
    for (int i = 0; i < 64000; ++i) big.push_back(i);
    big.push_back(Json::object());
    EXPECT_THROW(q.WhereIn("id", big), Panic);

    // On a dialect that is neither MySQL nor SQLite the upsert clause and the index hint panic,
    // while an insert mode is dropped and a plain INSERT goes out.
    auto other = RecordingConnection::Make(Dialect::kOther);
    Query o = other->NewQuery();
    o.Table("t");
    try {
        o.Duplicate({{"a", "1"}});
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "not support Duplicate()");
    }
    EXPECT_THROW(o.ForceIndex("i"), Panic);
    o.Insert(Row({{"a", 1}}), "IGNORE");
    EXPECT_EQ(other->last().sql, "INSERT INTO t (`a`) VALUES (?)");
}

// BuildSql() returns the select with its arguments filled in as literals. It sends nothing and
// does not reset, so the argument is still in OptParam afterwards.
TEST(QueryBuilder, BuildSqlWritesTheArgumentsInAndKeepsTheOptions) {
    auto conn = RecordingConnection::Make(Dialect::kMySql, "pl_");
    Query q = conn->NewQuery();
    q.Table("logs").Where("id > ?", 7);
    EXPECT_EQ(q.BuildSql(), "SELECT * FROM pl_logs WHERE 1 AND id > 7");
    EXPECT_EQ(q.OptParam.size(), 1u);
    EXPECT_TRUE(conn->calls.empty());

    Query lit = conn->NewQuery();
    // The question mark inside quotes is text, so the four arguments fill the four others. 1e21 is
    // written out in digits, the backslash and the apostrophe are each escaped, and null becomes
    // NULL. A condition that contains AND is put in parentheses, like one with OR.
    lit.Table("t").ForceIndex("i").Where("note <> '?' AND a > ? AND b = ? AND c = ? AND d = ?", 1e21, 0.1, "a\\b'c",
                                         nullptr);
    EXPECT_EQ(lit.BuildSql(),
              "SELECT * FROM pl_t FORCE INDEX (`i`) WHERE 1 AND (note <> '?' AND a > 1000000000000000000000 AND b = 0.1 AND c = "
              "'a\\\\b\\'c' AND d = NULL)");

    auto sq = RecordingConnection::Make(Dialect::kSqlite);
    Query s = sq->NewQuery();
    s.Table("t").Where("c = ? AND x = ?", "it's");  // a placeholder without argument stays
    EXPECT_EQ(s.BuildSql(), "SELECT * FROM t WHERE 1 AND (c = 'it''s' AND x = ?)");
}

// The inner select is embedded as finished text, so its argument is already a literal and the
// outer statement binds just its own 1. The derived table gets a generated alias and no prefix.
TEST(QueryBuilder, FromSubQueryUsesTheWrittenOutSelect) {
    auto conn = RecordingConnection::Make(Dialect::kSqlite, "pl_");
    Query inner = conn->NewQuery();
    inner.Table("logs").Field({"uid"}).Where("content = ?", "it's").Group("uid");
    Query outer = conn->NewQuery();
    outer.FromSubQuery(inner).Where("uid > ?", 1).Select();
    EXPECT_EQ(conn->last().sql,
              "SELECT * FROM (SELECT `uid` FROM pl_logs WHERE 1 AND content = 'it''s' GROUP BY uid) AS "
              "`PL__SUB_TABLE__0` WHERE 1 AND uid > ?");
    EXPECT_EQ(ArgsText(conn->last().args), "[1]");
}

// Target of the typed reads: each field is paired with the name of the column it is filled from.
struct Item {
    int64_t id = 0;
    std::string name;
    PL_RECORD(Item, PL_FIELD(id, "id"), PL_FIELD(name, "name"))
};

// The connection returns the same canned rows whatever the SQL says, so these checks concern how
// each reader turns rows into values. The As methods fill their output parameter and return an
// error that tests true on failure.
TEST(QueryBuilder, ResultsOfTheReadingStatements) {
    auto conn = RecordingConnection::Make(Dialect::kMySql);
    Query q = conn->NewQuery();
    q.Table("t");
    conn->rows = Json::array({Row({{"id", 1}, {"name", "a"}}), Row({{"id", 2}, {"name", "b"}}), Row({{"name", "c"}})});

    std::vector<Item> items;
    ASSERT_FALSE(q.SelectAs(items));
    // The third row has no id and still yields an item.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].name, "b");

    Item one;
    ASSERT_FALSE(q.FindAs(one));
    // The canned rows ignore LIMIT 1, so this shows that the first row is the one taken.
    EXPECT_EQ(one.id, 1);
    EXPECT_EQ(*q.Value("name"), "a");
    EXPECT_TRUE(q.Value("other")->is_null());  // absent entry: empty value, no error
    int64_t id = 0;
    ASSERT_FALSE(q.ValueAs("id", id));
    EXPECT_EQ(id, 1);

    std::vector<int64_t> ids;
    ASSERT_FALSE(q.ColumnAs("id", ids));
    // The row without an id is skipped and not turned into a 0, so three rows give two values.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(conn->last().sql, "SELECT `id` FROM t WHERE 1");

    std::map<std::string, Item> dict;
    ASSERT_FALSE(q.DictAs("id", dict));
    // The row without the key column is left out of the map as well. Keys are texts, so the id 2
    // is found under "2".
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict["2"].name, "b");

    // With no rows the readers differ: Find() gives null without an error, FindAs() and Value()
    // report one, Count() is 0 and Exists() is false.
    conn->rows = Json::array();
    EXPECT_TRUE(q.Find()->is_null());
    EXPECT_EQ(q.FindAs(one).Error(), "FindAs(): empty result");
    EXPECT_EQ(q.Value("id").err().Error(), "not found");
    EXPECT_EQ(*q.Count(), 0);
    EXPECT_FALSE(q.Exists());

    // A count that is no number reads as 0 and raises no error.
    conn->rows = Json::array({Row({{"__PL_COUNT__", "many"}, {"__PL_EXISTS__", 1}})});
    auto n = q.Count();
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(*n, 0);
    EXPECT_TRUE(q.Exists());
}

}  // namespace
}  // namespace pl::db
