#include "core/logging/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::logging {
namespace {

using namespace std::chrono_literals;
using pl::testing::LocalUnix;
using pl::testing::ManualClock;

std::string Text(const std::string& path) {
    auto r = common::ReadFile(path);
    return r.ok() ? r.value() : std::string();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { SetLevelForTest(kDebug); }
    pl::testing::TempHome home;
};

// A line is in its file when the call returns: a crash right after loses none.
TEST_F(LoggingTest, EveryLineIsInTheFileWhenTheCallReturns) {
    Info("first", 1);
    EXPECT_NE(Text(GenLogFileDaily("debug")).find("[INFO] first 1\n"), std::string::npos);
    RequestDaily(Json::array({"<b>", 200}));
    EXPECT_EQ(Text(GenLogFileDaily("request")), "[\"\\u003cb\\u003e\",200]\n");
}

TEST_F(LoggingTest, LinesMoveToTheNextDayAndToAFileThatReplacedAMovedOne) {
    ManualClock clk(ManualClock::At(LocalUnix(2026, 3, 31, 23, 59, 59), 900ms));
    const std::string before = GenLogFileDaily("request");
    RequestDaily(Json::array({"late"}));
    clk.Advance(200ms);  // a new day, and a new month
    const std::string after = GenLogFileDaily("request");
    ASSERT_NE(before, after);
    RequestDaily(Json::array({"early"}));
    EXPECT_EQ(Text(before), "[\"late\"]\n");
    EXPECT_EQ(Text(after), "[\"early\"]\n");

    // Rotated away (moved, as a log rotation does): lines go on into a new file of the same
    // name once the writer looks again, at most a second later.
    ASSERT_EQ(std::rename(after.c_str(), (after + ".1").c_str()), 0);
    clk.Advance(1s);
    RequestDaily(Json::array({"again"}));
    EXPECT_EQ(Text(after), "[\"again\"]\n");
    EXPECT_EQ(Text(after + ".1"), "[\"early\"]\n");
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) RequestDaily(Json::array({std::string(300, static_cast<char>('a' + t)), i}));
        });
    for (auto& th : threads) th.join();
    const std::string text = Text(GenLogFileDaily("request"));
    EXPECT_EQ(Count(text, "\n"), 1600u);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(Count(text, "[\"" + std::string(300, static_cast<char>('a' + t)) + "\","), 200u) << t;
}

// A single line of 2 MiB or more waits for the timer flush, then reaches the file whole.
TEST_F(LoggingTest, AVeryLargeLineWaitsForTheFlush) {
    const std::string big(3 << 20, 'x');
    Error(big);
    EXPECT_EQ(Text(GenLogFileDaily("debug")).find(big), std::string::npos);
    FlushAll();
    EXPECT_NE(Text(GenLogFileDaily("debug")).find("[ERROR] " + big + "\n"), std::string::npos);
}

}  // namespace
}  // namespace pl::logging
