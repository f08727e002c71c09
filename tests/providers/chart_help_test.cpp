// The minute calendar cluster_chart_help: rows, the week at once and the delayed fill.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <thread>

#include "core/common/json.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "public/convert.h"
#include "public/db/mysql.h"
#include "public/scheduler.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using pl::testing::LocalUnix;
using pl::testing::ManualClock;
using pl::testing::WaitUntil;

// Runs the body in a time zone given as a POSIX rule, then restores the zone.
template <class F>
void InZone(const char* tz, F body) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    tzset();
    body();
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ChartRows, HourIsAbsoluteAndDayIsLocal) {
    const int64_t t = 1700000000 + 1234;  // 2023-11-14 22:33:54 UTC
    InZone("UTC0", [&] {
        const auto r = chart_help::RowOf(t);
        EXPECT_EQ(r.minute, t - t % 60);
        EXPECT_EQ(r.ten_minute, t - t % 600);
        EXPECT_EQ(r.half_hour, t - t % 1800);
        EXPECT_EQ(r.hour, t - t % 3600);
        EXPECT_EQ(r.day, t - t % 86400);
    });
    InZone("XST-5:30", [&] {  // UTC+05:30: 04:03 on the 15th locally
        const auto r = chart_help::RowOf(t);
        EXPECT_EQ(r.hour, t - t % 3600);                        // a UTC whole hour, not a local one
        EXPECT_EQ(r.day, (t - t % 86400) + 86400 - 5 * 3600 - 1800);  // local midnight of the 15th
    });
    InZone("YST+8", [&] {  // UTC-08: 14:33 on the 14th locally
        const auto r = chart_help::RowOf(t);
        EXPECT_EQ(r.day, (t - t % 86400) + 8 * 3600);
        EXPECT_EQ(chart_help::FillEnd(t), r.day + 367 * 86400);
    });
}

class ChartCalendar : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        PrivateMySqlTest::SetUp();
    }
    struct Stats {
        int64_t count, first, last;
    };
    Stats Calendar() {
        auto r = conn_->Query("SELECT COUNT(*) AS n, MIN(time_minute) AS a, MAX(time_minute) AS b FROM cluster_chart_help");
        if (!r.ok()) return {-1, 0, 0};
        return {pub::InterfaceToInt64((*r)[0]["n"]), pub::InterfaceToInt64((*r)[0]["a"]),
                pub::InterfaceToInt64((*r)[0]["b"])};
    }
    // Lets the delayed fill run (it was planned 300 s ahead) and waits for its last line.
    void RunDelayedFill(size_t runs = 1) {
        clk_.Advance(301s);
        pub::testing::Wake();
        ASSERT_TRUE(WaitUntil(
            [runs] { return pl::testing::CountOf(pl::testing::DebugLog(), "生成时间序列 >> 成功") == runs; }, 180s));
    }

    // The real clock is later than this one: nothing planned here runs after the test.
    ManualClock clk_{ManualClock::At(LocalUnix(2024, 2, 1, 10, 30) + 17)};
    pl::testing::TempHome home_;
};

TEST_F(ChartCalendar, NewTableGetsTheComingWeekAtOnce) {
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    const int64_t now = clock::Unix();
    const auto s = Calendar();
    EXPECT_EQ(s.count, 10080);
    EXPECT_EQ(s.first, now - now % 60);
    EXPECT_EQ(s.last, s.first + 10079 * 60);
    auto row = conn_->Query("SELECT * FROM cluster_chart_help WHERE time_minute = ?", {Json(s.first + 3 * 3600)});
    EXPECT_EQ((*row)[0]["time_day"], LocalUnix(2024, 2, 1));
    EXPECT_EQ((*row)[0]["time_hour"], (s.first + 3 * 3600) - (s.first + 3 * 3600) % 3600);
}

TEST_F(ChartCalendar, AWeekOfRowsGetsTheWholeCalendarFiveMinutesLater) {
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));  // empty: the week at once, the fill planned
    ASSERT_EQ(Calendar().count, 10080);
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));  // 10,080 rows: planned again
    RunDelayedFill(2);
    const auto s = Calendar();
    const int64_t end = chart_help::FillEnd(clock::Unix());
    EXPECT_EQ(s.first, LocalUnix(2024, 1, 8));
    EXPECT_EQ(s.last, end - 60);
    EXPECT_EQ(end, LocalUnix(2025, 2, 2));  // through the day a year and a day ahead
    EXPECT_EQ(s.count, (end - s.first) / 60);

    // The next start finds a full calendar and plans nothing.
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    clk_.Advance(301s);
    pub::testing::Wake();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pl::testing::CountOf(pl::testing::DebugLog(), "正在生成时间序列..."), 2u);
    EXPECT_EQ(Calendar().count, s.count);
}

TEST_F(ChartCalendar, MoreThanAWeekThatRunsOutSoonIsExtended) {
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    const int64_t now = clock::Unix();
    const int64_t start = now - now % 60 - 60 * 86400;
    // 10,081 rows that end 30 days from now, with a gap before the last one.
    ASSERT_TRUE(conn_->Exec("TRUNCATE TABLE cluster_chart_help").ok());
    ASSERT_FALSE(chart_help::Fill(*conn_, start, start + 10080 * 60));
    const int64_t last = now - now % 60 + 30 * 86400;
    ASSERT_FALSE(chart_help::Fill(*conn_, last, last + 60));
    ASSERT_EQ(Calendar().count, 10081);

    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    RunDelayedFill();
    const int64_t end = chart_help::FillEnd(clock::Unix());
    const auto s = Calendar();
    EXPECT_EQ(s.first, start);  // nothing before the old calendar is added
    EXPECT_EQ(s.last, end - 60);
    EXPECT_EQ(s.count, 10081 + (end - last - 60) / 60);
}

TEST_F(ChartCalendar, FillSkipsExistingMinutesAndStopsAtAFailure) {
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    const int64_t before = Calendar().count;
    const int64_t first = Calendar().first;
    ASSERT_FALSE(chart_help::Fill(*conn_, first - 600, first + 600, 7));
    EXPECT_EQ(Calendar().count, before + 10);
    EXPECT_EQ(Calendar().first, first - 600);

    ASSERT_TRUE(conn_->Exec("DROP TABLE cluster_chart_help").ok());
    EXPECT_TRUE(chart_help::Fill(*conn_, first, first + 6000, 3));
}

}  // namespace
}  // namespace pl::providers
