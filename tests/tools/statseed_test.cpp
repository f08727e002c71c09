// The engine statistics fixtures: a seeded day is consistent across its tables, a minute seeded
// again replaces its rows, and the engine's files land under the given root.
#include "tools/statseed/engine_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "public/dates.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"

namespace pl::statseed {
namespace {

// Writes rows through Seed or the single-row inserts into the database behind conn_ and reads them
// back with SQL. The summary Seed returns is the reference: its totals must equal the sums and
// counts over the tables, and its list of dropped addresses must agree with the stored blocks. Num
// carries those reads, so a query has to alias its figure as n; only the first row counts, a
// failed query is recorded as a test failure, and -1 comes back then or when there is no row. File
// output is checked separately, with Options::root pointing into a temporary home.
int64_t Num(db::MySql& c, const std::string& sql) {
    auto r = c.Query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    return r.ok() && !r->empty() ? pub::InterfaceToInt64((*r)[0]["n"]) : -1;
}

// GoogleTest builds a new fixture object for each test, so no test sees files another one left in
// home.
class StatSeed : public pl::testing::PrivateMySqlTest {
protected:
    // Only the test that sets Options::root reads this; the others leave the root at its default.
    pl::testing::TempHome home;
};

TEST_F(StatSeed, ADayIsConsistentAcrossTables) {
    Options o;
    // 1440 minutes for three sites make the 4320 rows expected in request_total.
    o.minutes = 1440;
    o.end = 1714557600;  // 2024-05-01 10:00 UTC
    auto sum = Seed(*conn_, o);
    ASSERT_TRUE(sum.ok()) << sum.err().Error();
    EXPECT_EQ(sum->minute_rows, 1440 * 3);
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM request_total"), 1440 * 3);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM request_total"), sum->requests);
    // Each site has exactly one row per minute of the day.
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM (SELECT 1 FROM request_total GROUP BY date, hour, minute "
                          "HAVING COUNT(*) <> 3) x"),
              0);
    // The daily tables add up to the minute rows and to the intercept rows.
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM ip_total"), sum->requests);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM area_total"), sum->requests);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM uri_total"), sum->requests);
    // One row stands for one intercept here, so this is a count, while the daily intercept tables
    // below hold grouped figures and have to be summed.
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM totla_log"), sum->intercepts);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM ip_intercept"), sum->intercepts);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM area_intercept"), sum->intercepts);
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM blocking_ip"), sum->blocks);
    // Every block names its address and end for the engine stand-in's drop list.
    ASSERT_EQ(static_cast<int64_t>(sum->dropped.size()), sum->blocks);
    // A block ends at time + blocking_time, so the latest until in the list must equal the largest
    // such sum in the table.
    int64_t last_end = 0;
    for (const auto& d : sum->dropped) last_end = std::max(last_end, d.until);
    EXPECT_EQ(Num(*conn_, "SELECT MAX(time + blocking_time) AS n FROM blocking_ip"), last_end);
    // Without these two checks a day with no intercepts and no blocks would pass the count
    // comparisons above as 0 = 0.
    EXPECT_GT(sum->intercepts, 0);
    EXPECT_GT(sum->blocks, 0);
    // Intercept times lie inside the seeded minutes; dates are the local dates of those times.
    const auto last = pub::TimeZone::Local().ToCivil(o.end);
    // Ten characters and the terminating zero fit in 16 bytes.
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", last.year, last.month, last.day);
    // The bounds are end rounded down to its minute, less 1439 minutes, and the start of the
    // minute after it. Here end % 60 is 0, so times run from 1714471260 up to but not including
    // 1714557660, which is 86400 seconds.
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM totla_log WHERE time < " + std::to_string(o.end - 86400 + 60 - o.end % 60) +
                              " OR time >= " + std::to_string(o.end - o.end % 60 + 60)),
              0);
    // The last seeded minute is the one containing end, with one row for each of the three sites.
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM request_total WHERE date = '" + std::string(date) + "' AND hour = " +
                              std::to_string(last.hour) + " AND minute = " + std::to_string(last.minute)),
              3);
}

// Five minutes for three sites give 15 rows; a second run that appended instead of replacing would
// leave 30 and double the sum.
TEST_F(StatSeed, SeedingAMinuteAgainReplacesItsRows) {
    Options o;
    o.minutes = 5;
    o.end = 1714557600;
    auto first = Seed(*conn_, o);
    ASSERT_TRUE(first.ok()) << first.err().Error();
    auto again = Seed(*conn_, o);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->requests, first->requests);  // same seed, same figures
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM request_total"), 15);
    EXPECT_EQ(Num(*conn_, "SELECT SUM(request) AS n FROM request_total"), first->requests);
}

TEST_F(StatSeed, EngineFilesUnderTheRoot) {
    Options o;
    o.minutes = 600;
    o.end = 1714557600;
    o.root = home.root();
    auto sum = Seed(*conn_, o);
    ASSERT_TRUE(sum.ok()) << sum.err().Error();

    auto hits = common::ReadFile(home.Root("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json"));
    ASSERT_TRUE(hits.ok());
    std::istringstream lines(*hits);
    int n = 0;
    // Eleven separators mean twelve fields in a line; n counts the lines for the check after the
    // loop.
    for (std::string line; std::getline(lines, line); ++n)
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 11) << line;
    EXPECT_GT(n, 0);

    auto slow = common::ReadFile(home.Root("/www/palisor/nginx/logs/www_palisor_test.slow.log"));
    ASSERT_TRUE(slow.ok());
    std::istringstream slow_lines(*slow);
    std::string first;
    // Only the first line is checked. An empty file leaves the string empty and fails the count of
    // six blanks.
    std::getline(slow_lines, first);
    EXPECT_EQ(std::count(first.begin(), first.end(), ' '), 6) << first;

    // Every POST intercept names a request body that exists under the root.
    auto paths = conn_->Query("SELECT http_log_path FROM totla_log WHERE http_log_path <> ''");
    ASSERT_TRUE(paths.ok());
    ASSERT_FALSE(paths->empty());
    for (const auto& row : *paths) {
        // The stored path starts at /www and does not include the temporary root, so home.Root has
        // to map it before the file can be found.
        const std::string p = row["http_log_path"].get<std::string>();
        EXPECT_EQ(p.rfind("/www/palisor/nginx/conf.d/waf/logs/", 0), 0u) << p;
        EXPECT_TRUE(common::IsRegularFile(home.Root(p))) << p;
    }
}

TEST_F(StatSeed, RowHelpersWriteTheNamedColumns) {
    // The helper returns an error value that is false on success, hence ASSERT_FALSE; DropTables
    // below follows the same convention.
    ASSERT_FALSE(CreateTables(*conn_));
    ASSERT_TRUE(Insert(*conn_, Intercept{.time = 100, .ip = "1.2.3.4", .server_name = "a", .uri = "/x"}).ok());
    ASSERT_TRUE(Insert(*conn_, Block{.time = 100, .ip = "1.2.3.4", .blocking_time = 60}).ok());
    ASSERT_TRUE(InsertIpIntercept(*conn_, DailyIp{.date = "2024-05-01", .server_name = "a", .ip = "1.2.3.4", .request = 2}).ok());
    // Same date, site and address as the row before: the requests are added to it, 2 + 3 = 5, and
    // no second row appears.
    ASSERT_TRUE(InsertIpIntercept(*conn_, DailyIp{.date = "2024-05-01", .server_name = "a", .ip = "1.2.3.4", .request = 3}).ok());
    EXPECT_EQ(Num(*conn_, "SELECT request AS n FROM ip_intercept"), 5);
    // Neither status nor type was given, so this also pins the defaults of Block. It has to run
    // before the next insert, because Num reads only the first row.
    EXPECT_EQ(Num(*conn_, "SELECT blocking_time AS n FROM blocking_ip WHERE block_status = 1 AND block_type = 'cc'"), 60);
    EXPECT_EQ(Num(*conn_, "SELECT action AS n FROM totla_log WHERE uri = '/x' AND server_name = 'a'"), 2);
    // The blocks still in force at 150, by address: the longest one of 1.2.3.4 and not the
    // released or ended ones.
    ASSERT_TRUE(Insert(*conn_, Block{.time = 120, .ip = "1.2.3.4", .blocking_time = 300}).ok());
    ASSERT_TRUE(Insert(*conn_, Block{.time = 120, .ip = "5.6.7.8", .blocking_time = 300, .block_status = 0}).ok());
    ASSERT_TRUE(Insert(*conn_, Block{.time = 10, .ip = "9.9.9.9", .blocking_time = 100}).ok());
    auto kept = BlocksInForce(*conn_, 150);
    ASSERT_TRUE(kept.ok()) << kept.err().Error();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].ip, "1.2.3.4");
    EXPECT_EQ((*kept)[0].until, 420);
    ASSERT_FALSE(DropTables(*conn_));
    // Counts whatever tables are left in the current schema, so a table that CreateTables makes
    // and DropTables forgets shows up here.
    EXPECT_EQ(Num(*conn_, "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE()"), 0);
}

}  // namespace
}  // namespace pl::statseed
