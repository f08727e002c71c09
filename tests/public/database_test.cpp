// Configuration files, cached and private connections.
#include "public/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "public/db/db_test_support.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::FileMode;
using namespace std::chrono_literals;

// Runs fn and returns the message of what it throws. The marker text for a normal return lets a
// missing panic show up as a readable mismatch.
std::string PanicText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no panic)";
}

// googletest builds a new fixture object for each test, so home_ and its empty config folder are
// new each time and no configuration file carries over.
class DatabaseConfig : public ::testing::Test {
protected:
    void SetUp() override { common::MkdirAll(home_.Home("config")); }
    // The ASSERT leaves only this helper, not the test that called it.
    void Write(const std::string& file, const std::string& text, mode_t mode = 0600) {
        ASSERT_FALSE(common::WriteFileAtomic(home_.Home("config/" + file), text, mode));
    }
    std::string Read(const std::string& file) { return common::ReadFile(home_.Home("config/" + file)).value(); }

    pl::testing::TempHome home_;
};

TEST_F(DatabaseConfig, MissingFilesAndEntries) {
    EXPECT_EQ(PanicText([] { GetMySqlConfig("default"); }), "MySQL数据库配置 default 不存在");
    EXPECT_EQ(PanicText([] { GetMySqlConfig("other"); }), "MySQL数据库配置 other 不存在");
    EXPECT_EQ(PanicText([] { M("site_info"); }), "MySQL数据库配置 default 不存在");
    EXPECT_EQ(PanicText([] { GetSqliteConfig("default"); }), "SQLITE数据库配置 default 不存在");
    EXPECT_EQ(PanicText([] { S("logs"); }), "SQLITE数据库配置 default 不存在");

    Write("mysql.json", R"({"backup": {"Host": "h", "Port": 1}})");
    // M asks for the default entry, so a file that holds only other entries fails just like a
    // missing file.
    EXPECT_EQ(PanicText([] { M("site_info"); }), "MySQL数据库配置 default 不存在");
    // The name is trimmed before the lookup, and an empty name, as below, stands for "default".
    // The file is read again for each call, so the rewrite that follows takes effect at once.
    EXPECT_EQ(GetMySqlConfig(" backup ").Host, "h");
    Write("mysql.json", "{}");
    EXPECT_EQ(PanicText([] { GetMySqlConfig(""); }), "MySQL数据库配置 default 不存在");
}

TEST_F(DatabaseConfig, OlderOneEntryFileIsRewrittenAsTheDefaultEntry) {
    // The fields stand at the top level instead of under an entry name, and their case varies.
    // Reading accepts both; the file is then written back with the standard spelling, the fixed
    // order and an empty PreFix for the missing field.
    Write("mysql.json", R"({"host": "10.0.0.1", "PORT": 3307, "UserName": "root", "Password": "pw", "DbName": "plwaf"})");
    const db::MySqlConfig c = GetMySqlConfig();
    EXPECT_EQ(c.Host, "10.0.0.1");
    EXPECT_EQ(c.Port, 3307);
    EXPECT_EQ(c.Password, "pw");
    EXPECT_EQ(c.PreFix, "");
    EXPECT_EQ(Read("mysql.json"), R"({
    "default": {
        "Host": "10.0.0.1",
        "Port": 3307,
        "UserName": "root",
        "Password": "pw",
        "DbName": "plwaf",
        "PreFix": ""
    }
})");
    EXPECT_EQ(FileMode(home_.Home("config/mysql.json")), 0600u);  // it holds the password
    // This second read takes the new form, which has to give the same values.
    EXPECT_EQ(GetMySqlConfig().Host, "10.0.0.1");

    Write("sqlite.json", R"({"DbFile": "data/console.db", "PreFix": "pl_"})", 0644);
    auto [file, prefix] = GetSqliteConfig();
    // A relative DbFile is resolved against the home folder, not the current directory. The
    // rewrite keeps the mode the file had, here 0644.
    EXPECT_EQ(file, home_.Home("data/console.db"));
    EXPECT_EQ(prefix, "pl_");
    EXPECT_NE(Read("sqlite.json").find("\"default\": {"), std::string::npos);
    EXPECT_EQ(FileMode(home_.Home("config/sqlite.json")), 0644u);
}

// The file must stay as it was to the byte, so an older file may be rewritten only after it was
// read successfully. The rows cover wrong field types in both layouts, an entry or a whole file
// that is no object, and an object with no known field.
TEST_F(DatabaseConfig, WronglyTypedEntryIsRefusedAndTheFileKept) {
    const struct {
        const char* file;
        const char* text;
        const char* panic_lead;
    } cases[] = {
        {"mysql.json", R"({"default": {"Host": "h", "Port": "3306", "Password": "pw"}})", "读取MySQL数据库配置 default 失败："},
        {"mysql.json", R"({"Host": "h", "Port": "3306"})", "读取MySQL数据库配置 default 失败："},
        {"mysql.json", R"({"default": "h"})", "读取MySQL数据库配置 default 失败："},
        {"mysql.json", R"({"unknown": 1})", "读取MySQL数据库配置 default 失败："},
        {"mysql.json", R"([1, 2])", "读取MySQL数据库配置 default 失败："},
        {"sqlite.json", R"({"default": {"DbFile": 5}})", "读取SQLITE数据库配置 default 失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.file, c.text);
        const std::string p = PanicText([&] {
            if (std::string(c.file) == "mysql.json") GetMySqlConfig();
            else GetSqliteConfig();
        });
        // Only the start of the message is fixed; the detail after it depends on the kind of
        // mismatch.
        EXPECT_EQ(p.rfind(c.panic_lead, 0), 0u) << p;
        EXPECT_EQ(Read(c.file), c.text);
    }
}

TEST_F(DatabaseConfig, BrokenFileDoesNotShowThePasswordInTheMessage) {
    // The text breaks off inside the password. A JSON parser may quote the last text it read in
    // its own error message, so that message must not be passed on as it is.
    Write("mysql.json", R"({"default": {"Host": "h", "Password": "hunter2)");
    const std::string p = PanicText([] { GetMySqlConfig(); });
    EXPECT_EQ(p.rfind("读取MySQL数据库配置 default 失败：", 0), 0u) << p;
    EXPECT_EQ(p.find("hunter2"), std::string::npos) << p;
}

// SetUp picks the idle time from the test's name: "Idle" gives 300 ms, "Deadline" 200 ms, and
// other names keep the default. Renaming such a test changes how it runs.
class CachedSqlite : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache is process-wide; the idle time must be set before the first use.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (std::string(info->name()).find("Idle") != std::string::npos) SetConnIdleTimeoutForTest(300ms);
        if (std::string(info->name()).find("Deadline") != std::string::npos) SetConnIdleTimeoutForTest(200ms);
        common::MkdirAll(home_.Home("data"));
        pl::testing::WriteSqliteJson("data/console.db");
        // This is the first use of the cache in SetUp, so it has to come after the idle time and
        // the configuration file are set.
        auto r = S("t").Exec("CREATE TABLE IF NOT EXISTS pl_t (id INTEGER PRIMARY KEY, v TEXT)");
        ASSERT_TRUE(r.ok()) << r.err().Error();
    }
    pl::testing::TempHome home_;
};

TEST_F(CachedSqlite, OneConnectionPerNameEvenOnAColdStart) {
    auto q = S("t");
    EXPECT_EQ(q.TableName, "pl_t");
    EXPECT_EQ(q.OptWhere, "1");
    EXPECT_EQ(q.PreFix, "pl_");
    EXPECT_EQ(S("t").Conn.get(), q.Conn.get());
    EXPECT_TRUE(q.Insert(Json{{"v", "a"}}).ok());
    EXPECT_EQ(*S("t").Count(), 1);
}

// Uses no fixture on purpose: the SetUp of CachedSqlite already opens the cached connection, which
// would leave no first call to race for.
TEST(CachedSqliteCold, ConcurrentFirstCallsShareOneConnection) {
    pl::testing::TempHome home;
    common::MkdirAll(home.Home("data"));
    pl::testing::WriteSqliteJson("data/console.db");
    std::vector<std::thread> threads;
    std::vector<db::Connection*> got(16);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[i] = S("t").Conn.get();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (auto* c : got) EXPECT_EQ(c, got[0]);
}

TEST_F(CachedSqlite, IdleConnectionIsClosedAndReplaced) {
    auto first = S("t");
    // Eight uses take about 800 ms, well over the 300 ms limit, so the connection lives on only if
    // each use starts the idle time anew.
    for (int i = 0; i < 8; ++i) {  // uses every 100 ms keep it open
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(S("t").Conn.get(), first.Conn.get());
    }
    std::this_thread::sleep_for(800ms);
    auto stale = first.Select();
    EXPECT_FALSE(stale.ok());  // a builder held past the deadline finds its connection closed
    auto fresh = S("t");
    // first still holds the old connection object, so the new one cannot end up at the same
    // address and the comparison means something.
    EXPECT_NE(fresh.Conn.get(), first.Conn.get());
    EXPECT_TRUE(fresh.Select().ok());
}

TEST_F(CachedSqlite, UseAtTheDeadlineGetsAUsableConnection) {
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        // The pauses run through 190, 195, 200, 205 and 210 ms, four times over, around the 200 ms
        // limit. Uses thus fall just before, at and just after the moment of closing, and
        // whichever connection S returns must still work for the next statement.
        std::this_thread::sleep_for(std::chrono::milliseconds(190 + (i % 5) * 5));
        auto q = S("t");
        if (!q.Count(true).ok()) ++failures;
    }
    EXPECT_EQ(failures, 0);
}

// Each callback that is to fail keeps a shared pointer to its connection. The object then outlives
// the call, and the failing query afterwards proves that it was closed, not just released.
TEST_F(CachedSqlite, PrivateConnectionIsClosedOnEveryWayOut) {
    std::shared_ptr<db::Connection> kept;
    auto r = SqliteWithClose([&](db::Sqlite& c) -> Result<Json> {
        kept = c.shared_from_this();
        EXPECT_EQ(c.PreFix, "pl_");
        auto n = c.NewQuery().Table("t").Insert(Json{{"v", "x"}});
        if (!n.ok()) return n.err();
        return Err("callback failed");
    });
    EXPECT_EQ(r.err().Error(), "callback failed");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->Query("SELECT 1").ok());
    // The private connection opens no transaction around the callback, so an error from it does
    // not undo the insert. The cached connection sees the row.
    EXPECT_EQ(*S("t").Count(), 1);  // what ran before the failure stays

    // Emptied first, so that a filled pointer later proves the second callback ran.
    kept.reset();
    EXPECT_THROW(SqliteWithClose([&](db::Sqlite& c) -> Result<Json> {
                     kept = c.shared_from_this();
                     ThrowPanic("boom");
                 }),
                 Panic);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->Query("SELECT 1").ok());

    auto ok = SqliteWithClose([](db::Sqlite& c) -> Result<Json> { return c.Query("SELECT 7 AS n"); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)[0]["n"], 7);
}

TEST(CachedMySql, CachedAndPrivateConnections) {
    auto env = pl::testing::GetMySqlEnv();
    // The test needs a reachable MySQL server and fails without one; it is not skipped.
    ASSERT_TRUE(env);
    pl::testing::TempHome home;
    pl::testing::WriteMySqlJson(*env, env->db);
    // A unique table name keeps runs that share a server out of each other's way.
    const std::string t = pl::testing::UniqueName("t");
    auto created = MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        auto r = c.Exec("CREATE TABLE `" + t + "` (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))");
        if (!r.ok()) return r.err();
        return Json(nullptr);
    });
    ASSERT_TRUE(created.ok()) << created.err().Error();
    auto q = M(t);
    EXPECT_EQ(q.TableName, t);
    EXPECT_EQ(M(t).Conn.get(), q.Conn.get());
    EXPECT_EQ(*q.Insert(Json{{"v", "a"}}), 1);
    EXPECT_EQ(*M(t).Where("v", "a").Value("id"), 1);
    M(t).Exec("DROP TABLE `" + t + "`");
}

TEST(CachedMySql, UnreachableServerOpensAndItsStatementsFail) {
    pl::testing::TempHome home;
    // Low timeouts keep the waits for a server that does not answer short.
    db::SetMySqlTimeouts({1, 1, 1});
    common::MkdirAll(home.Home("config"));
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("config/mysql.json"),
                                         R"({"default": {"Host": "127.0.0.1", "Port": 1, "UserName": "u"}})", 0600));
    // Opening makes no contact with the server, so the callback runs and its first statement
    // brings the error. The flag tells this apart from a failure to open, which would also leave r
    // without a value.
    bool called = false;
    auto r = MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        called = true;
        return c.Query("SELECT 1");
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(r.ok());
    auto q = M("site_info");
    EXPECT_FALSE(q.Select().ok());
}

}  // namespace
}  // namespace pl::pub
