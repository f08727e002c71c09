// Operation log, password rule, paging, parameter checks and the MySQL dictionary helpers.
#include "public/db_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"
#include "types/site_id_and_name.h"

namespace pl::pub {
namespace {

// Fixture for the operation log. Each test gets its own home directory, an SQLite database and an
// empty pl_logs table. The data directory has to exist before the database settings and, later,
// the role file can be written into it.
class OptLog : public ::testing::Test {
protected:
    void SetUp() override {
        common::MkdirAll(home_.Home("data"));
        pl::testing::WriteSqliteJson("data/console.db");
        auto r = S("logs").Exec(
            "CREATE TABLE IF NOT EXISTS pl_logs (id integer PRIMARY KEY AUTOINCREMENT, uid integer NOT NULL DEFAULT 0, "
            "log_type integer NOT NULL DEFAULT 0, content text NOT NULL DEFAULT '', create_time integer NOT NULL "
            "DEFAULT (strftime('%s')))");
        ASSERT_TRUE(r.ok()) << r.err().Error();
    }
    // Writes the text that tells WriteOptLog which role this node has. WriteFileAtomic returns an
    // error value, so false means the write succeeded. A failed assertion here ends only this
    // helper, not the calling test.
    void SetRole(const char* role) {
        ASSERT_FALSE(common::WriteFileAtomic(home_.Home("data/.cluster-state"), role));
    }
    pl::testing::TempHome home_;
};

TEST_F(OptLog, ControlledNodeWritesNothing) {
    // The blank and the newline around the 2 are deliberate: the role must still be recognised
    // after the text is trimmed.
    SetRole(" 2\n");
    // False means no error, so skipping the write on this role counts as success. The row count is
    // what shows that nothing was stored.
    EXPECT_FALSE(WriteOptLog("改了设置", 8, 1));
    EXPECT_EQ(*S("logs").Count(), 0);
}

TEST_F(OptLog, StandaloneAndMasterWriteOneRowNow) {
    // An empty file and an unknown word behave like role 1: the row is written. Only the role 2
    // test above expects a skip.
    for (const char* role : {"", "1", "junk"}) {
        SCOPED_TRACE(role);
        SetRole(role);
        // The clock is read on both sides of the call, so create_time is checked against a range
        // and a second ticking over in between cannot break the test.
        const int64_t before = clock::Unix();
        EXPECT_FALSE(WriteOptLog("IP白名单已添加", 12, 3));
        const int64_t after = clock::Unix();
        // Rows pile up over the three passes, so the highest id is the row this pass has just
        // added.
        auto row = S("logs").Order("id", "desc").Find();
        ASSERT_TRUE(row.ok());
        EXPECT_EQ((*row)["uid"], 3);
        EXPECT_EQ((*row)["log_type"], 12);
        EXPECT_EQ((*row)["content"], "IP白名单已添加");
        EXPECT_GE((*row)["create_time"].get<int64_t>(), before);
        EXPECT_LE((*row)["create_time"].get<int64_t>(), after);
    }
    EXPECT_EQ(*S("logs").Count(), 3);
}

TEST_F(OptLog, MissingTableIsReported) {
    // No role file is written in this test, so the call does try to insert. With the table gone,
    // the insert's failure must come back to the caller as an error.
    ASSERT_TRUE(S("logs").Exec("DROP TABLE pl_logs").ok());
    EXPECT_TRUE(WriteOptLog("x", 1, 1));
}

// The length is counted in bytes after trimming: "  abcdef  " shrinks to 6 and is refused, while
// "abcdefg" with 7 passes. With complexity on, three character classes are needed: "ABCDEFG1" has
// two and fails, "abcdef1!" has three and passes. Settings that are absent or do not parse refuse
// even "Abcdefg1!", which would meet the strict rule.
TEST(PasswordRule, LengthAndClasses) {
    pl::testing::TempHome home;
    common::MkdirAll(home.Home("config"));
    const struct {
        const char* settings;  // nullptr: no settings file
        const char* password;
        bool accepted;
    } cases[] = {
        {R"({"password_complexity": false})", "abcde", false},
        {R"({"password_complexity": false})", "abcdefg", true},
        {R"({})", "abcdefg", true},
        {R"({"password_complexity": true})", "abcdefg", false},
        {R"({"password_complexity": true})", "Abcdefg1", true},
        {R"({"password_complexity": true})", "abcdef1!", true},
        {R"({"password_complexity": true})", "abc def1", true},  // a blank inside is another class
        {R"({"password_complexity": true})", "ABCDEFG1", false},
        {R"({"password_complexity": "yes"})", "abcdefg", false},  // not a boolean: switched on
        {R"({"password_complexity": "yes"})", "abcdeF1", true},
        {R"({})", "  abcdef  ", false},  // blanks around do not count
        {R"({})", "abcdef汉", true},     // 9 bytes
        {R"({"password_complexity": true})", "abcdef汉1", true},
        {nullptr, "Abcdefg1!", false},  // unreadable settings
        {"not json", "Abcdefg1!", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings ? c.settings : "(none)") + " / " + c.password);
        const std::string path = home.Home("config/sysconfig.json");
        // The case without settings has to delete the file, or it would read what the previous
        // case left behind.
        if (c.settings) ASSERT_FALSE(common::WriteFileAtomic(path, c.settings));
        else std::remove(path.c_str());
        cache::Remove("./config/sysconfig.jsonCONFIG");  // the settings reader's copy, as a settings write drops it
        EXPECT_EQ(IsComplexPassword(c.password), c.accepted);
    }
}

// A typed form of the paging parameters, used to show that SimplePage accepts a record as well as
// raw JSON. PL_RECORD ties each field to its JSON key.
struct PageParams {
    int64_t p = 0;
    int64_t p_size = 0;
    std::string keyword;
    PL_RECORD(PageParams, PL_FIELD(p, "p"), PL_FIELD(p_size, "p_size"), PL_FIELD(keyword, "keyword"))
};

TEST(SimplePage, LimitFollowsThePageAndTotalCountsEveryMatch) {
    auto conn = pl::testing::RecordingConnection::Make(db::Dialect::kMySql);
    // The scripted row carries the count column from which total is read, hence 25 in each case
    // whatever the page is.
    conn->rows = Json::array({Json{{"__PL_COUNT__", 25}}});
    // The offset is (page - 1) * size: page 3 of 10 gives 20. The text "2" is read as a number and
    // 5.9 is cut to 5, so the offset is (2 - 1) * 5 = 5. Missing or negative values fall back to
    // page 1 and size 20.
    const struct {
        Json params;
        const char* limit;
    } cases[] = {
        {Json{{"p", 3}, {"p_size", 10}}, " LIMIT 20,10"},
        {Json::object(), " LIMIT 0,20"},
        {Json{{"p", "2"}, {"p_size", 5.9}}, " LIMIT 5,5"},
        {Json{{"p", -4}, {"p_size", -1}}, " LIMIT 0,20"},
    };
    for (const auto& c : cases) {
        auto q = conn->NewQuery();
        q.Table("t").Where("a", 1);
        auto page = SimplePage(q, c.params);
        ASSERT_TRUE(page.ok()) << page.err().Error();
        EXPECT_EQ((*page)["total"], 25);
        // The count runs first, so the last recorded statement is the one that fetches the rows.
        EXPECT_EQ(conn->last().sql, std::string("SELECT * FROM t WHERE 1 AND `a` = ?") + c.limit);
    }
    auto q = conn->NewQuery();
    q.Table("t");
    auto rec = SimplePage(q, PageParams{3, 10, ""});
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(conn->last().sql, "SELECT * FROM t WHERE 1 LIMIT 20,10");
    // A page or size of another kind is refused before anything is counted, not read as page 1.
    const size_t calls = conn->calls.size();
    // Unlike "2" above, "two" does not convert to a number, and neither does an array that holds
    // one.
    for (const Json& params : {Json{{"p", "two"}}, Json{{"p_size", Json::array({10})}}}) {
        auto bad = conn->NewQuery();
        auto page = SimplePage(bad.Table("t"), params);
        ASSERT_FALSE(page.ok()) << params;
        EXPECT_NE(page.err().Error().find("expected type 'int'"), std::string::npos);
    }
    EXPECT_EQ(conn->calls.size(), calls);

    // Failing from the next call on hits the first statement SimplePage sends, and that error must
    // reach the caller.
    conn->fail_from = conn->calls.size() + 1;
    auto q2 = conn->NewQuery();
    EXPECT_FALSE(SimplePage(q2.Table("t"), Json::object()).ok());
}

TEST(SimplePage, RealRows) {
    pl::testing::TempHome home;
    auto conn = *db::NewSqlite(home.Home("p.db"), "");
    ASSERT_TRUE(conn->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER)").ok());
    Json rows = Json::array();
    // Ids 1 to 25 get k = 1 and ids 26 to 30 get k = 2. Page 3 of 10 then holds matches 21 to 25,
    // while total stays 25: the filter applies to the count, the limit does not.
    for (int i = 1; i <= 30; ++i) rows.push_back(Json{{"id", i}, {"k", i <= 25 ? 1 : 2}});
    ASSERT_TRUE(conn->NewQuery().Table("t").InsertAll(rows).ok());
    auto q = conn->NewQuery();
    q.Table("t").Where("k", 1).Order("id");
    auto page = SimplePage(q, Json{{"p", 3}, {"p_size", 10}});
    ASSERT_TRUE(page.ok()) << page.err().Error();
    EXPECT_EQ((*page)["total"], 25);
    ASSERT_EQ((*page)["list"].size(), 5u);
    EXPECT_EQ((*page)["list"][0]["id"], 21);
    conn->Close();
}

TEST(PaginateData, PagesOfAList) {
    Json items = Json::array();
    for (int i = 1; i <= 25; ++i) items.push_back(i);
    // With 25 items, page 3 of 10 starts at item 21 and has 5 left. Page 4 would start past the
    // end and returns all 25. A size of 0 gives an empty list but still reports the total.
    const struct {
        int64_t page, size;
        int first, count;
    } cases[] = {
        {3, 10, 21, 5}, {1, 10, 1, 10}, {4, 10, 1, 25},  // past the end: the whole list
        {1, 0, 0, 0},   {0, 10, 1, 10},                 // a page below 1 is the first
        {-3, 10, 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
        Json r = PaginateData(items, c.page, c.size);
        EXPECT_EQ(r["total"], 25);
        ASSERT_EQ(r["list"].size(), static_cast<size_t>(c.count));
        // The case with size 0 has no first item to compare.
        if (c.count) {
            EXPECT_EQ(r["list"][0], c.first);
        }
    }
    // Input that is not an array raises a Panic rather than returning an error, and its text names
    // the JSON type received.
    try {
        PaginateData(Json::object(), 1, 10);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "unsupported pagination type object");
    }
}

TEST(RequestHelpers, KeywordAndRequiredParameters) {
    // Collects what the callback receives. The final comparison shows it ran once, with the blanks
    // trimmed off; a blank or absent keyword skips it without an error, while a number or null is
    // an error.
    std::vector<std::string> seen;
    auto add = [&](const std::string& k) { seen.push_back(k); };
    EXPECT_FALSE(AddQueryWithKeyword(Json{{"keyword", " abc "}}, add));
    // A keyword that is no text is refused, not searched for as its digits.
    EXPECT_EQ(AddQueryWithKeyword(Json{{"keyword", 12}}, add).Error(),
              "'keyword' expected type 'string', got unconvertible type 'number'");
    EXPECT_FALSE(AddQueryWithKeyword(Json{{"keyword", "  "}}, add));
    EXPECT_EQ(AddQueryWithKeyword(Json{{"keyword", nullptr}}, add).Error(),
              "'keyword' expected type 'string', got unconvertible type 'null'");
    EXPECT_FALSE(AddQueryWithKeyword(Json{{"other", "x"}}, add));
    EXPECT_EQ(seen, (std::vector<std::string>{"abc"}));

    auto missing = CheckRequiredParams(Json{{"site_id", "a"}}, {"site_id", "type"}, "参数错误");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().Error(), "参数错误");
    // Only the presence of the key counts: an empty string and 0 both pass. On success the
    // parameters come back in the result.
    auto present = CheckRequiredParams(Json{{"site_id", ""}, {"type", 0}}, {"site_id", "type"}, "参数错误");
    ASSERT_TRUE(present.ok());
    EXPECT_EQ((*present)["type"], 0);
}

// The dictionary helpers take no connection argument, yet they work on the same database as conn_,
// which the tests use to prepare and inspect tables.
class Dictionary : public pl::testing::PrivateMySqlTest {
protected:
    pl::testing::TempHome home_;
};

TEST_F(Dictionary, IdsAreLookedUpInsertedAndCached) {
    ASSERT_TRUE(conn_->Exec("CREATE TABLE user_agent (id BIGINT AUTO_INCREMENT PRIMARY KEY, user_agent TEXT)").ok());
    // Storing id 7 explicitly moves the auto-increment counter on, so the first row the helper
    // inserts gets id 8.
    ASSERT_TRUE(conn_->Exec("INSERT INTO user_agent (id, user_agent) VALUES (7, 'known agent')").ok());

    EXPECT_EQ(GetTableIdHelp("user_agent", "known agent"), 7);
    // The quotes in the value must survive both the insert and the lookup unchanged.
    const int64_t id = GetTableIdHelp("user_agent", "curl/8.0 'quoted'");
    EXPECT_EQ(id, 8);
    EXPECT_EQ(SelectDataByIdHelp("user_agent", id), "curl/8.0 'quoted'");
    EXPECT_EQ(SelectDataByIdHelp("user_agent", 999), std::nullopt);

    // The next call within a day answers from the cache: the row is gone, the id stays.
    ASSERT_TRUE(conn_->Exec("DELETE FROM user_agent").ok());
    EXPECT_EQ(GetTableIdHelp("user_agent", "curl/8.0 'quoted'"), id);
    // A count of 0 shows that the call above did not insert the row again.
    auto rows = conn_->Query("SELECT COUNT(*) AS n FROM user_agent");
    EXPECT_EQ((*rows)[0]["n"], 0);

    // A failed lookup is reported as id 0, so 0 is not usable as a real id.
    EXPECT_EQ(GetTableIdHelp("not_a_dictionary", "x"), 0);
    EXPECT_EQ(GetTableIdHelp("risk_type", "x"), 0);  // no such table: the insert fails
    EXPECT_EQ(SelectDataByIdHelp("user_agent`; DROP TABLE user_agent; --", 1), std::nullopt);
}

TEST_F(Dictionary, SiteListNewestFirst) {
    // The table does not exist yet, so the query fails. rfind with position 0 tests that the
    // message starts with the given text.
    auto missing = GetMasterSiteIdAndName();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().Error().rfind("获取列表失败：", 0), 0u);

    ASSERT_TRUE(conn_->Exec("CREATE TABLE site_info (site_id VARCHAR(255), site_name VARCHAR(255), create_time INT "
                            "UNSIGNED NOT NULL DEFAULT 0, extra INT)")
                    .ok());
    // The times 100, 300 and 200 are stored out of order on purpose: newest first must give b, c,
    // a.
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info VALUES ('a', 'A', 100, 1), ('b', 'B', 300, 2), ('c', 'C', 200, 3)").ok());
    auto sites = GetMasterSiteIdAndName();
    ASSERT_TRUE(sites.ok()) << sites.err().Error();
    ASSERT_EQ(sites->size(), 3u);
    EXPECT_EQ((*sites)[0].SiteId, "b");
    EXPECT_EQ((*sites)[1].SiteName, "C");
    EXPECT_EQ((*sites)[2].CreateTime, 100);
}

}  // namespace
}  // namespace pl::pub
