/*
 * Checks interval, daily and one-time tasks against a clock that moves only when a test moves it.
 * Each test adds tasks, advances the clock, which also wakes the waiting threads, and then polls
 * counters that the tasks raise on other threads. To show that something did not run, a test
 * sleeps briefly in real time before it reads the counter. Failures inside tasks and in delayed
 * registrations reach no caller, so those are looked for in the debug log.
 */
#include "public/scheduler.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <ctime>
#include <future>

#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "support/threads.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;
using pl::testing::LocalTime;  // dates near 1 May: no daylight-saving change
using pl::testing::ManualClock;
using pl::testing::ThreadCount;
using pl::testing::WaitUntil;

// Flushes first, so lines logged before the call are in the file when it is read. A file that
// cannot be read gives an empty text, which lets callers poll until the line appears.
std::string DebugLog() {
    logging::FlushAll();
    auto log = common::ReadFile(logging::GenLogFileDaily("debug"));
    return log.ok() ? log.value() : std::string();
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Some tests look for [DEBUG] lines, which a higher level would drop.
        logging::SetLevelForTest(logging::kDebug);
        // Does not start the scheduler. Tests that need it running call StartSchedulerAsync
        // themselves, and one adds a job before that.
        InitScheduler();
    }
    // Jobs refer to the test's locals: none may run once the test is over.
    void TearDown() override {
        for (const auto& tag : GetAllTask()) RemoveTaskByTag(tag);
    }
    // Moves the clock and lets the scheduler and delayed tasks see it.
    void Advance(clock::TimePoint::duration d) {
        // The clock has to move before the wake-up; a thread woken first would see the old time
        // and go back to waiting.
        clk.Advance(d);
        testing::Wake();
    }
    pl::testing::TempHome home;
    // Starts at noon local time, the time from which the daily tests work out their next run.
    ManualClock clk{LocalTime(2024, 5, 1, 12, 0, 0)};
};

TEST_F(SchedulerTest, IntervalJobRunsAtOnceThenEveryInterval) {
    StartSchedulerAsync();
    std::atomic<int> runs{0};
    auto job = AddTaskInterval("every10", 10s, [&] { ++runs; }, 0s);
    ASSERT_TRUE(job.ok());
    // With a delay of 0 the job is registered within the call and handed back; with a longer delay
    // the result is ok but holds no job.
    ASSERT_TRUE(job.value());
    EXPECT_EQ(job.value()->Tag(), "every10");
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    // One second short of the interval, so the count has to stay at 1 until the next step reaches
    // 10 s.
    Advance(9s);
    EXPECT_EQ(runs.load(), 1);
    Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    Advance(10s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 3; }));
    EXPECT_TRUE(CheckTaskByTag("every10"));
    // Tags are compared whole: "every1" is only the beginning of an existing one.
    EXPECT_FALSE(CheckTaskByTag("every1"));
}

TEST_F(SchedulerTest, JobsAddedBeforeTheStartRunWhenItStarts) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(AddTaskInterval("early", 1h, [&] { ++runs; }, 0s).ok());
    Advance(5s);
    // The count is expected to stay 0, so there is nothing to poll for. The short real wait gives
    // a job that was wrongly started the time to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    StartSchedulerAsync();
    StartSchedulerAsync();  // a second start is a no-op
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
}

TEST_F(SchedulerTest, SameTagTwiceIsRefusedAndLogged) {
    StartSchedulerAsync();
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(AddTaskInterval("dup", 10s, [&] { ++first; }, 0s).ok());
    auto again = AddTaskInterval("dup", 10s, [&] { ++second; }, 0s);
    EXPECT_FALSE(again.ok());
    // The failed result still carries a value, an empty job, so reading it next to the error is
    // allowed.
    EXPECT_FALSE(again.value());
    // Interval and daily jobs share one set of tags, so the other kind is refused too.
    auto daily = AddTaskDayAtTime("dup", "01:00:00", [&] { ++second; }, 0s);
    EXPECT_FALSE(daily.ok());
    EXPECT_EQ(GetAllTask(), std::vector<std::string>{"dup"});
    ASSERT_TRUE(WaitUntil([&] { return first == 1; }));
    // The refused calls must neither replace the first job nor disturb its schedule.
    Advance(10s);
    ASSERT_TRUE(WaitUntil([&] { return first == 2; }));
    EXPECT_EQ(second.load(), 0);
    const std::string log = DebugLog();
    EXPECT_NE(log.find("[ERROR] Failed to add task2:  任务-> dup "), std::string::npos) << log;
}

TEST_F(SchedulerTest, DelayedIntervalJobIsRegisteredAfterTheDelay) {
    StartSchedulerAsync();
    std::atomic<int> runs{0};
    // The interval is 10 minutes and the delay 1 minute. The job is registered at 1:00, runs at
    // once, and runs again at 11:00.
    auto r = AddTaskInterval("late", 10min, [&] { ++runs; }, 1min);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());  // no job yet
    EXPECT_FALSE(CheckTaskByTag("late"));
    Advance(59s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(CheckTaskByTag("late"));
    EXPECT_EQ(runs.load(), 0);
    Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    EXPECT_TRUE(CheckTaskByTag("late"));
    Advance(10min);
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    EXPECT_NE(DebugLog().find("[DEBUG] Add Task  late\n"), std::string::npos);
}

TEST_F(SchedulerTest, DelayedRegistrationOfATakenTagIsOnlyLogged) {
    StartSchedulerAsync();
    ASSERT_TRUE(AddTaskInterval("taken", 1h, [] {}, 0s).ok());
    // The call succeeds because the tag is checked only when the delay is over. By then no caller
    // is left to get the error, so it goes to the log.
    auto r = AddTaskInterval("taken", 90s, [] {}, 1min);
    EXPECT_TRUE(r.ok());
    Advance(1min);
    ASSERT_TRUE(WaitUntil([&] { return DebugLog().find("Failed to add task: ") != std::string::npos; }));
    EXPECT_NE(DebugLog().find("[ERROR] Failed to add task:  任务-> taken "), std::string::npos);
    // The line ends with the interval and then the delay: 90 s is written as 1m30s and 1 min as
    // 1m0s.
    EXPECT_NE(DebugLog().find(" 1m30s 1m0s\n"), std::string::npos) << DebugLog();
}

TEST_F(SchedulerTest, DailyJobWaitsForItsLocalTimeOfDay) {
    // Must come before the job is added, since its first run is worked out from the clock. From
    // 23:59:59 the next 00:00:01 is two seconds away, on the following day.
    clk.Set(LocalTime(2024, 5, 1, 23, 59, 59));
    StartSchedulerAsync();
    std::atomic<int> runs{0};
    auto job = AddTaskDayAtTime("daily", "00:00:01", [&] { ++runs; }, 0s);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job.value()->NextRun(), LocalTime(2024, 5, 2, 0, 0, 1));
    // Reaches midnight: the date has changed, but the job is still one second early.
    Advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    EXPECT_EQ(job.value()->NextRun(), LocalTime(2024, 5, 3, 0, 0, 1));
    Advance(24h);
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
}

TEST_F(SchedulerTest, DailyJobWithSeveralTimesAndBadTimes) {
    StartSchedulerAsync();  // clock at 12:00:00
    // Times are separated by semicolons. At noon 08:00:00 has passed, so the next run is 20:30:00
    // the same day.
    auto job = AddTaskDayAtTime("twice", "08:00:00;20:30:00", [] {}, 0s);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job.value()->NextRun(), LocalTime(2024, 5, 1, 20, 30, 0));
    // Nothing given, each field out of range, no digits, an empty part after the separator, and
    // fields of one digit.
    for (const char* bad : {"", "24:00:00", "12:60:00", "12:00:61", "noon", "12:00:00;", "1:2:3"}) {
        // Every case has a tag of its own, so a refusal can only come from the time.
        auto r = AddTaskDayAtTime(std::string("bad-") + bad, bad, [] {}, 0s);
        EXPECT_FALSE(r.ok()) << bad;
    }
    EXPECT_EQ(GetAllTask(), std::vector<std::string>{"twice"});
}

TEST_F(SchedulerTest, FailingJobKeepsItsScheduleAndIsLoggedEachTime) {
    StartSchedulerAsync();
    std::atomic<int> runs{0};
    ASSERT_TRUE(AddTaskInterval("boom", 5s,
                                [&] {
                                    ++runs;
                                    // The panic must end this run only: the scheduler logs it and
                                    // still starts the next run 5 s later.
                                    ThrowPanic("job exploded");
                                },
                                0s)
                    .ok());
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    Advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    // The counter rises before the panic is thrown and logged, so the second log line may come
    // later than runs == 2 and has to be waited for.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = DebugLog();
        const auto first = log.find("[ERROR] job exploded\n");
        return first != std::string::npos && log.find("[ERROR] job exploded\n", first + 1) != std::string::npos;
    }));
}

TEST_F(SchedulerTest, RunsOfOneJobMayOverlap) {
    StartSchedulerAsync();
    std::atomic<int> running{0}, peak{0}, runs{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // The gate is captured by value, so each run waits on its own copy of the shared future.
    ASSERT_TRUE(AddTaskInterval("slow", 1s,
                                [&, gate] {
                                    ++runs;
                                    const int now = ++running;
                                    if (now > peak) peak = now;
                                    gate.wait();
                                    --running;
                                },
                                0s)
                    .ok());
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    // The first run still waits at the gate here. A second one can start only if the scheduler
    // does not wait for the first to end.
    Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    release.set_value();
    // Both runs use locals of this test, so they have to be through before it ends.
    ASSERT_TRUE(WaitUntil([&] { return running == 0; }));
    EXPECT_EQ(peak.load(), 2);
}

TEST_F(SchedulerTest, RemoveByTagAndListTags) {
    StartSchedulerAsync();
    ASSERT_TRUE(AddTaskInterval("a", 1h, [] {}, 0s).ok());
    ASSERT_TRUE(AddTaskDayAtTime("b", "03:00:00", [] {}, 0s).ok());
    EXPECT_EQ(GetAllTask(), (std::vector<std::string>{"a", "b"}));
    RemoveTaskByTag("a");
    // Removing an unknown tag does nothing and leaves the other jobs alone.
    RemoveTaskByTag("missing");
    EXPECT_EQ(GetAllTask(), std::vector<std::string>{"b"});
    EXPECT_TRUE(AddTaskInterval("a", 1h, [] {}, 0s).ok());  // the tag is free again
}

TEST_F(SchedulerTest, OnceTasks) {
    // An empty function is accepted without an error.
    EXPECT_FALSE(AddTaskOnce(nullptr, 0s));
    std::atomic<int> now_runs{0}, later_runs{0};
    EXPECT_FALSE(AddTaskOnce([&] { ++now_runs; }, 0s));
    EXPECT_FALSE(AddTaskOnce([&] { ++later_runs; }, 30s));
    // The exception is thrown on another thread, so the call itself reports success and the text
    // turns up in the log.
    EXPECT_FALSE(AddTaskOnce([] { throw std::runtime_error("once failed"); }, 0s));
    ASSERT_TRUE(WaitUntil([&] { return now_runs == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(later_runs.load(), 0);
    // Waiting tasks hold no thread each (every login adds one).
    const int threads = ThreadCount();
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(AddTaskOnce([&] { ++later_runs; }, 30s));
    EXPECT_LE(ThreadCount(), threads + 1);
    Advance(30s);
    // One task from above plus the 500 from the loop, all due at the same moment.
    ASSERT_TRUE(WaitUntil([&] { return later_runs == 501; }));
    ASSERT_TRUE(WaitUntil([&] { return DebugLog().find("[ERROR] once failed") != std::string::npos; }));
}

// One waiting task per key: the login burst that arms the same report many times leaves one
// task, moved up to the soonest time asked for, and no thread per call.
TEST_F(SchedulerTest, KeyedOnceTaskWaitsOncePerKey) {
    std::atomic<int> first{0}, others{0}, plain{0};
    EXPECT_FALSE(AddTaskOnceKeyed("report", [&] { ++first; }, 30s));
    const int threads = ThreadCount();
    EXPECT_FALSE(AddTaskOnceKeyed("report", [&] { ++others; }, 60s));  // later: nothing changes
    // Asks for an earlier time, so the waiting task moves from 30 s to 10 s. It keeps the function
    // it was first given: first runs, others does not.
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(AddTaskOnceKeyed("report", [&] { ++others; }, 10s));
    EXPECT_FALSE(AddTaskOnceKeyed("", [&] { ++plain; }, 10s));  // no key: a task of its own
    EXPECT_FALSE(AddTaskOnceKeyed("", [&] { ++plain; }, 10s));
    // The baseline was taken with one task already waiting, so no further thread is allowed at
    // all.
    EXPECT_LE(ThreadCount(), threads);
    Advance(9s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(first.load(), 0);
    Advance(1s);
    // Each task without a key runs, although both were added with the same delay: an empty key
    // joins nothing.
    ASSERT_TRUE(WaitUntil([&] { return first == 1 && plain == 2; }));
    // Once started, the key takes a new task.
    EXPECT_FALSE(AddTaskOnceKeyed("report", [&] { ++others; }, 5s));
    Advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return others == 1; }));
    // Goes past the 30 s and 60 s first asked for. Neither may have left a second run behind.
    Advance(60s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(others.load(), 1);
}

// Hours are the largest unit, so 26 h stays 26h, and smaller units are written out even when zero.
// Below one second the text changes to ms, µs or ns, and fractions lose their trailing zeros.
TEST(FormatDuration, Texts) {
    struct Case {
        Duration d;
        const char* want;
    } cases[] = {
        {0s, "0s"},          {1min, "1m0s"},        {90s, "1m30s"},         {1h, "1h0m0s"},
        {1500ms, "1.5s"},    {250ms, "250ms"},      {1500us, "1.5ms"},      {42ns, "42ns"},
        {-5s, "-5s"},        {26h + 3s, "26h0m3s"}, {1s + 1ns, "1.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace pl::pub
