// The dashboard's pure helpers: minute merging and gap filling, the IP merge of the maps, the
// date helpers and the slow-log line reader.
#include <gtest/gtest.h>

#include "core/common/json.h"
#include "modules/overview.h"
#include "support/manual_clock.h"

namespace pl::modules {
namespace {

using pl::testing::LocalTime;
using pl::testing::LocalUnix;
using pl::testing::ManualClock;
using types::OverViewRequest;

Json J(std::string_view text) { return JsonDecode(text).value(); }

// Builds one minute's record. Datam is the minute of the day, so 10:15 gives 10 * 60 + 15 = 615.
// Err502 is 1 in every record, so a merged value tells how many were added up. The id is not 0 by
// default, which sets these records apart from the filled ones.
OverViewRequest Minute(const std::string& date, int y, int mo, int d, int h, int m, int64_t request, int64_t id = 1) {
    OverViewRequest r;
    r.Id = id;
    r.Date = date;
    r.Hour = h;
    r.Minute = m;
    r.Datam = h * 60 + m;
    r.Request = request;
    r.Err502 = 1;
    r.Timestamp = LocalUnix(y, mo, d, h, m);
    return r;
}

TEST(OverviewHelpers, AggregateDataMergesRowsByAddress) {
    // Address a adds up to 3 + 4 = 7 and keeps the date of its first row. Address b gets 5 + 2.0,
    // which comes out as the integer 7. Address c has no visits and is left out.
    const Json out = Overview::aggregateData(J(R"([{"ip":"a","visits":3,"date":"d1"},{"ip":"b","visits":5},
        {"ip":"a","visits":4,"date":"d2"},{"ip":"c"},{"ip":"b","visits":2.0}])"));
    EXPECT_EQ(out, J(R"([{"ip":"a","visits":7,"date":"d1"},{"ip":"b","visits":7}])"));
    // A row without visits counts 0 and an address with nothing else is dropped.
    EXPECT_EQ(Overview::aggregateData(J(R"([{"ip":"x"},{"ip":"y","visits":null}])")), Json::array());
}

TEST(OverviewHelpers, MinuteRecordsOfSeveralSitesAddUp) {
    ManualClock clk(LocalTime(2024, 5, 1, 10, 15));
    // Two of the three records are for 10:00: their requests give 5 + 7 = 12 and their errors 1 +
    // 1 = 2. The record for 10:01 stays as it is and comes first.
    const auto out = Overview::aggregateData1({Minute("2024-05-01", 2024, 5, 1, 10, 0, 5, 11),
                                              Minute("2024-05-01", 2024, 5, 1, 10, 1, 1, 12),
                                              Minute("2024-05-01", 2024, 5, 1, 10, 0, 7, 13)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Minute, 1);  // newest first
    EXPECT_EQ(out[1].Request, 12);
    EXPECT_EQ(out[1].Err502, 2);
    EXPECT_EQ(out[1].Id, 13);  // the minute's last row
}

TEST(OverviewHelpers, DayFillingCoversTheDayUpToOrFromTheData) {
    ManualClock clk(LocalTime(2024, 5, 1, 10, 15));
    // Today: from 00:00 to the latest minute with data.
    auto today = Overview::completeMissingDataStruct(
        {Minute("2024-05-01", 2024, 5, 1, 0, 10, 1), Minute("2024-05-01", 2024, 5, 1, 0, 11, 2),
         Minute("2024-05-01", 2024, 5, 1, 0, 20, 3)},
        1);
    // The latest minute with data is 00:20, so minutes 20 down to 0 give 21 records, although the
    // clock stands at 10:15.
    ASSERT_EQ(today.size(), 21u);
    EXPECT_EQ(today.front().Datam, 20);
    EXPECT_EQ(today.back().Datam, 0);
    EXPECT_EQ(today.back().Timestamp, LocalUnix(2024, 5, 1, 0, 0));
    EXPECT_EQ(today.back().Date, "2024-05-01");
    // Filled minutes have id 0 and no requests. Three of the 21 came from the data, which leaves
    // 18.
    int zeros = 0;
    for (const auto& r : today) zeros += r.Id == 0 && r.Request == 0;
    EXPECT_EQ(zeros, 18);

    // Yesterday: from the earliest minute to 23:59, dated yesterday.
    auto yesterday = Overview::completeMissingDataStruct({Minute("2024-04-30", 2024, 4, 30, 14, 0, 4)}, 2);
    // 14:00 is minute 840 and the day ends at 1439, so there are 1439 - 840 + 1 = 600 records. For
    // yesterday the gap after the data is filled, not the one before it.
    ASSERT_EQ(yesterday.size(), 600u);
    EXPECT_EQ(yesterday.front().Datam, 1439);
    EXPECT_EQ(yesterday.front().Date, "2024-04-30");
    EXPECT_EQ(yesterday.back().Datam, 840);
    EXPECT_EQ(yesterday.back().Request, 4);

    // A given date.
    auto day = Overview::completeMissingDataStruct_New({Minute("2024-02-29", 2024, 2, 29, 0, 2, 9)}, 1, "2024-02-29");
    // The data ends at 00:02, so the minutes 2, 1 and 0 are returned, and the last is midnight of
    // the given date.
    ASSERT_EQ(day.size(), 3u);
    EXPECT_EQ(day[2].Timestamp, LocalUnix(2024, 2, 29, 0, 0));
}

TEST(OverviewHelpers, LastHourFillingGivesSixtyMinutesNewestFirst) {
    // The seconds do not matter: the window is the current minute, 615, and the 59 before it, down
    // to 556. The row for 555 is just too old, and the row whose data_m is "x" fits no minute.
    ManualClock clk(LocalTime(2024, 5, 1, 10, 15, 40));
    const Json rows = J(R"([{"data_m":600,"request":4,"id":9},{"data_m":555,"request":1},{"data_m":"x"}])");
    const Json out = Overview::completeMissingData(rows, {"request"});
    ASSERT_EQ(out.size(), 60u);
    EXPECT_EQ(out[0]["data_m"], 615);
    EXPECT_EQ(out[59]["data_m"], 556);  // 09:16
    // Position 15 is minute 615 - 15 = 600. A row that exists is passed on as it came, without
    // added date fields.
    EXPECT_EQ(out[15], J(R"({"data_m":600,"request":4,"id":9})"));
    // A filled row gets its date, hour and minute, and 0 for each field named in the call.
    EXPECT_EQ(out[0], J(R"({"data_m":615,"date":"2024-05-01","hour":10,"minute":15,"request":0})"));
    for (const auto& r : out) EXPECT_NE(r["data_m"], 555);  // outside the window

    // Shortly after midnight the previous day's minutes sort first.
    clk.Set(LocalTime(2024, 5, 2, 0, 10));
    // The window runs from 23:11 to 00:10. The order follows data_m and not the real time, so the
    // 49 minutes 1439 to 1391 of the day before take positions 0 to 48, and today's 10 to 0 take
    // 49 to 59.
    const Json night = Overview::completeMissingData(Json::array(), {"request"});
    EXPECT_EQ(night[0]["data_m"], 1439);
    EXPECT_EQ(night[0]["date"], "2024-05-01");
    EXPECT_EQ(night[48]["data_m"], 1391);  // 23:11
    EXPECT_EQ(night[49]["data_m"], 10);
    EXPECT_EQ(night[59]["data_m"], 0);
}

TEST(OverviewHelpers, DateHelpers) {
    // Half past midnight on the day after 29 February: a step back crosses both a month and a leap
    // day.
    ManualClock clk(LocalTime(2024, 3, 1, 0, 30));
    EXPECT_EQ(Overview::day_range(), (std::pair<std::string, int>{"2024-03-01", 0}));
    EXPECT_EQ(Overview::the_other_day(1), "2024-02-29");
    EXPECT_EQ(Overview::the_other_day(30), "2024-01-31");
    // For three days the list ends with the given day and runs from old to new, while the start is
    // the day before the first one listed.
    const auto [start, dates] = Overview::the_other_day_new(LocalUnix(2024, 3, 1, 12), 3, false);
    EXPECT_EQ(start, "2024-02-27");
    EXPECT_EQ(dates, (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
    // With zero days the start is the given day itself and the list stays empty.
    const auto [s0, d0] = Overview::the_other_day_new(1709294400, 0, true);  // 2024-03-01 12:00 UTC
    EXPECT_EQ(s0, "2024-03-01");
    EXPECT_TRUE(d0.empty());
}

TEST(OverviewHelpers, SlowLogLines) {
    // A duration that is no number, such as "slow", counts as 0 and the entry is kept, but without
    // that field it is refused. Spaces around the entry are ignored, and so are words after the
    // duration.
    struct Case {
        std::string line;
        bool ok;
        std::string want;
    } cases[] = {
        {"1.2.3.4 [2024-05-01 10:00:00] site_a GET /x 1500",
         true, R"({"uri":"/x","times":1500,"date":"2024-05-01 10:00:00","server_name":"site_a","host":"1.2.3.4","sites_id":"s"})"},
        {"  1.2.3.4 [2024-05-01 10:00:00] site_a GET /x slow extra  ",
         true, R"({"uri":"/x","times":0,"date":"2024-05-01 10:00:00","server_name":"site_a","host":"1.2.3.4","sites_id":"s"})"},
        {"1.2.3.4 [2024-05-01 10:00:00] site_a GET /x", false, ""},
        {"", false, ""},
        {"1.2.3.4   site_a GET /x 5", false, ""},  // empty time fields: nothing to show
    };
    for (const auto& c : cases) {
        Json e;
        // The parsed entry is compared only when the reader accepts the text; for a refused one
        // just the return value counts.
        EXPECT_EQ(ParseSlowLogLine(c.line, "s", e), c.ok) << c.line;
        if (c.ok) {
            JsonToMapOrder(e);
            EXPECT_EQ(e, J(c.want)) << c.line;
        }
    }
}

}  // namespace
}  // namespace pl::modules
