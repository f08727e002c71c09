// Dates and ranges, the two-factor check and the node list.
#include "public/dates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/authorization/server_id.h"
#include "core/config.h"
#include "core/common/json.h"
#include "public/db/db_test_support.h"
#include "public/node_info.h"
#include "public/two_auth.h"
#include "public/two_factor.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "types/node_info.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;
using pl::testing::ManualClock;

// 2024-03-01 10:00:00 at UTC+8.
constexpr int64_t kNow = 1709258400;
// Ten hours before kNow: 1709258400 - 36000. Midnight in Shanghai is 16:00 UTC of the day before,
// so a day start computed in UTC would differ by eight hours.
constexpr int64_t kMar1Shanghai = 1709222400;

// The C library keeps its parsed copy of TZ, so tzset must follow setenv before local-time
// conversions can be relied on to see the new zone.
void SetLocalZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Pins both inputs of the date functions, the local zone and the current time. A test that needs
// another zone calls SetLocalZone itself, and TearDown removes whatever it left.
class DatesTest : public ::testing::Test {
protected:
    void SetUp() override { SetLocalZone("Asia/Shanghai"); }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    // The expected values below are whole seconds, so the extra half second checks that a fraction
    // of the current time is dropped and not rounded up.
    ManualClock clk{ManualClock::At(kNow, 500ms)};
};

// A calendar text covers midnight to 23:59:59, while "l" plus a number counts back from the
// present moment in steps of 86400 seconds. Text that cannot be read as a range gives 0 and 0.
TEST_F(DatesTest, QueryRangeTexts) {
    const int64_t today = kMar1Shanghai;
    struct Case {
        const char* text;
        // Both ends are inclusive, hence today + 86399. The pair is not put in order: "l-1" starts
        // a day after its end and "5-" gives 5 and 0. In a two-part range an unreadable part
        // counts as 0.
        int64_t start, end;
    } cases[] = {
        {"", today, today + 86399},
        {"today", today, today + 86399},
        {"yesterday", today - 86400, today - 1},
        {"l7", kNow - 7 * 86400, kNow},
        {"l", kNow, kNow},
        {"lx", kNow, kNow},
        {"l-1", kNow + 86400, kNow},
        {"100-200", 100, 200},
        {"-5", 0, 5},
        {"abc-7", 0, 7},
        {"5-", 5, 0},
        {"1-2-3", 0, 0},
        {"20240301", today, today + 86399},
        {"20240229", today - 86400, today - 1},
        {"20231301", 0, 0},
        {"20230230", 0, 0},
        {"2024031", 0, 0},
        {"+20240301", 0, 0},
        {"2024-03-01", 0, 0},
        {"tomorrow", 0, 0},
    };
    for (const auto& c : cases) {
        const auto [start, end] = GetQueryTimestamp(c.text);
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
    EXPECT_EQ(GetLastDaysByTimestamp(70), std::make_pair(kNow - 70 * 86400, kNow));
}

// The argument has no zone, so the result must stay at Shanghai midnight under three different TZ
// values. Use of local time would move it by 13 hours for New York.
TEST_F(DatesTest, DayStartInShanghaiWhateverTheLocalZone) {
    for (const char* tz : {"Asia/Shanghai", "America/New_York", "UTC"}) {
        SetLocalZone(tz);
        EXPECT_EQ(GetDayZeroTime("2024-03-01"), kMar1Shanghai) << tz;
    }
    // The layout is strict: missing zero padding, a day that does not exist, missing dashes and a
    // trailing time each give 0.
    for (const char* bad : {"2024-3-1", "2024-02-30", "20240301", "2024-03-01 00:00:00", ""}) EXPECT_EQ(GetDayZeroTime(bad), 0) << bad;
    EXPECT_FALSE(TimeZone::Load("Nowhere/Zone").ok());
}

TEST_F(DatesTest, DayBoundariesFollowTheZoneOnClockChangeDays) {
    // New York moved its clocks forward on 2024-03-10: that day has 23 hours.
    const int64_t noon = 1710090000;  // 2024-03-10 13:00 EDT
    const int64_t start = 1710046800;  // 2024-03-10 00:00 EST
    // The end is 82799 seconds after the start, that is 23 * 3600 - 1. Adding 86399 to the start
    // would reach an hour into the next day.
    const int64_t end = 1710129599;    // 2024-03-10 23:59:59 EDT
    auto ny = TimeZone::Load("America/New_York");
    ASSERT_TRUE(ny.ok()) << ny.err().Error();
    // The local zone is still Shanghai here, so these two calls pass only if the zone argument is
    // used. The calls after SetLocalZone check the default.
    EXPECT_EQ(GetTimestampInterval(noon, *ny), std::make_pair(start, end));
    EXPECT_EQ(ZeroTimestamp(noon, *ny), start);
    SetLocalZone("America/New_York");
    EXPECT_EQ(GetTimestampInterval(noon), std::make_pair(start, end));
    EXPECT_EQ(ZeroTimestamp(noon), start);
    EXPECT_EQ(ZeroTimestamp(), 1709182800);  // now (2024-02-29 21:00 EST) -> 2024-02-29 00:00 EST
}

TEST_F(DatesTest, DateTextsByLayout) {
    auto shanghai = TimeZone::Load("Asia/Shanghai");
    ASSERT_TRUE(shanghai.ok());
    // The local zone is set apart from the one passed in, so a parser that ignored its zone
    // argument would be eight hours off. The last check leaves the argument out and expects
    // midnight UTC.
    SetLocalZone("UTC");
    struct Case {
        const char* layout;
        const char* text;
        int64_t want;  // -1: an error
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2024-03-01 10:00:00", kNow},
        {"%Y-%m-%d", "2024-03-01", kMar1Shanghai},
        {"%Y%m%d%H%M", "202403011000", kNow},
        {"%Y-%m-%d", "2024-03-01 ", -1},
        {"%Y-%m-%d", "2024-3-01", -1},
        {"%Y-%m-%d %H:%M", "2024-03-01 24:00", -1},
        {"%Y-%m-%d", "2023-02-29", -1},
        {"%Y/%m/%d", "2024-03-01", -1},
        {"%q", "x", -1},
    };
    for (const auto& c : cases) {
        auto r = ParseDateStr(c.layout, c.text, *shanghai);
        if (c.want == -1) {
            EXPECT_FALSE(r.ok()) << c.text;
            // A failed parse still carries the value 0, so code that reads the value without
            // looking at the error gets 0.
            EXPECT_EQ(r.value(), 0) << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Error();
            EXPECT_EQ(r.value(), c.want) << c.text;
        }
    }
    // Without a zone the local one applies.
    EXPECT_EQ(ParseDateStrToTime("%Y-%m-%d", "2024-03-01").value(), 1709251200);
}

// Base32 of "12345678901234567890".
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TwoAuth, CodeCheckFollowsTheSwitch) {
    pl::testing::TempHome home;
    // 1111111111 lies one second into a 30-second step. Going back 30 seconds lands in the step
    // before, and going back 90 lands three steps earlier.
    ManualClock clk{ManualClock::At(1111111111)};
    const std::string seed = Base32Decode(kSecret).value();
    const std::string now = TotpCode(seed, 1111111111);
    const std::string prev = TotpCode(seed, 1111111111 - 30);
    const std::string far = TotpCode(seed, 1111111111 - 90);

    // A missing settings file is not the same as a switch that is off: the switch reads as off,
    // yet even the current code is refused.
    EXPECT_FALSE(CheckTwoAuth(now));  // no settings file
    EXPECT_FALSE(GetTwoAuth());

    ASSERT_FALSE(common::MkdirAll(home.Home("config")));
    // ASSERT_FALSE returns from the enclosing function, here the lambda, so a failed write is
    // reported and the loop still goes on.
    auto write = [](const Json& conf) { ASSERT_FALSE(core::Wconfigfile(kTwoAuthFile, conf)); };
    struct Case {
        Json conf;
        // The switch counts as on for the boolean true; the text "true" or a missing key leaves it
        // off, and then even an empty code passes. When it is on, a missing or undecodable secret
        // refuses the code.
        bool on;
        std::vector<std::pair<std::string, bool>> codes;
    } cases[] = {
        {{{"open", false}, {"secret_key", kSecret}}, false, {{now, true}, {"000000", true}, {"", true}}},
        {{{"open", "true"}, {"secret_key", kSecret}}, false, {{"bad", true}}},
        {{{"username", "admin"}}, false, {{"x", true}}},
        {{{"open", true}, {"secret_key", kSecret}, {"username", "admin"}},
         true,
         {{now, true}, {prev, true}, {far, false}, {"000000", false}, {"", false}, {now + "0", false}}},
        {{{"open", true}, {"secret_key", "not base32!"}}, true, {{now, false}}},
        {{{"open", true}}, true, {{now, false}}},
    };
    for (const auto& c : cases) {
        // The file is replaced between cases without a restart, so the checks must pick up the new
        // content and not a copy kept from the case before.
        write(c.conf);
        EXPECT_EQ(GetTwoAuth(), c.on) << JsonDump(c.conf);
        for (const auto& [code, ok] : c.codes) EXPECT_EQ(CheckTwoAuth(code), ok) << JsonDump(c.conf) << " code " << code;
    }
}

class NodeInfo : public pl::testing::PrivateMySqlTest {
protected:
    // Built before SetUp runs, which writes the database settings into this home, and destroyed
    // after TearDown.
    pl::testing::TempHome home_;
};

TEST_F(NodeInfo, EnabledNodesThatAreOnlineOrThisConsole) {
    EXPECT_TRUE(GetNodeInfo().empty());  // no table: the query fails

    const std::string self = authorization::SID();
    ASSERT_TRUE(conn_->Exec("CREATE TABLE cluster_nodes (id BIGINT AUTO_INCREMENT PRIMARY KEY, sid VARCHAR(64), "
                           "status TINYINT, is_online TINYINT)")
                    .ok());
    // A node is listed when its status is 1 and it is online or has this console's id. Row 3
    // passes by its id though offline; row 5 has the id but status 0, and row 6 is online with
    // status 2.
    const std::string rows = "INSERT INTO cluster_nodes (id, sid, status, is_online) VALUES "
                             "(1, 'online', 1, 1), (2, 'offline', 1, 0), (3, '" + self + "', 1, 0), "
                             "(4, 'disabled', 0, 1), (5, '" + self + "', 0, 0), (6, 'x'' OR 1=1', 2, 1)";
    ASSERT_TRUE(conn_->Exec(rows).ok());
    auto nodes = GetNodeInfo();
    // The order of the result is not part of the check, so it is sorted before the rows are
    // compared by position.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // Fatal on purpose: the lines below index the first two elements.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, 1);
    EXPECT_EQ(nodes[0].sid, "online");
    EXPECT_EQ(nodes[1].id, 3);
    EXPECT_EQ(nodes[1].sid, self);
}

}  // namespace
}  // namespace pl::pub
