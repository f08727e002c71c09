/*
 * Exercises the in-memory cache with its expiring entries, counters, callbacks and background
 * sweeper, and the session entries that are also kept as files. Time comes from a manual clock, so
 * a test moves it and then wakes the sweeper instead of sleeping. An expired entry is hidden from
 * readers at once, but its callbacks run only after a sweep. Keys with the session prefix also
 * write data/sessions under the temporary home, and Init loads those files back. The cache is
 * shared by the whole process, so Init starts each test.
 */
#include "core/cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/cache/session_file.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "support/manual_clock.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::cache {
namespace {

using pl::testing::FileMode;
using namespace std::chrono_literals;
using pl::testing::ManualClock;
using pl::testing::WaitUntil;

// Start second of the test clock; expected expiries are written as kT0 plus a lifetime.
constexpr int64_t kT0 = 1700000000;

Json SessionRecord(bool login) {
    Json j = JsonRecord();
    j["IsLogin"] = login;
    return j;
}

// A private home and a test clock, installed before the sweeper starts.
class CacheTest : public ::testing::Test {
protected:
    // The members are constructed before SetUp runs, so the home and the clock are already in
    // force when Init starts the sweeper.
    void SetUp() override { Init(); }
    pl::testing::TempHome home;
    ManualClock clk{ManualClock::At(kT0)};
};

// Moves the clock past the sweeper's timer and waits until that sweep is over.
void SweepNow(ManualClock& clk) {
    // The order matters: the clock must have passed the timer before the wake, or the woken
    // sweeper would find nothing due. Waiting for idle ends the sweep itself, but callbacks run on
    // another task, so tests wait for those separately.
    clk.Advance(61s);
    testing::Wake();
    testing::WaitIdle();
}

TEST_F(CacheTest, LifetimeCountsWholeUnixSeconds) {
    // Set at kT0 + 0.9 s with a lifetime of 1 gives the expiry kT0 + 1. At 0.95 s the entry is
    // live, and at kT0 + 1 it is gone although only 100 ms have passed.
    clk.Set(ManualClock::At(kT0, 900ms));
    ASSERT_FALSE(Set("k", "v", 1));
    clk.Advance(50ms);  // still second kT0
    EXPECT_TRUE(Has("k"));
    clk.Set(ManualClock::At(kT0 + 1));
    EXPECT_FALSE(Has("k"));
    EXPECT_FALSE(Get("k").has_value());
    EXPECT_EQ(Get("k", "dflt"), Json("dflt"));
}

TEST_F(CacheTest, NonPositiveLifetimeIsRefusedAndChangesNothing) {
    ASSERT_FALSE(Set("k", 1, 60));
    for (int64_t ttl : {0, -1, -86400}) {
        Err e = Set("k", 2, ttl);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Error(), "timeout can't less then 1");
    }
    // The refused calls left both the old value and its lifetime alone.
    EXPECT_EQ(Get("k", nullptr), Json(1));
    EXPECT_TRUE(Set("other", 1, 0));
    EXPECT_FALSE(Has("other"));
}

TEST_F(CacheTest, ValuesOfEveryKindComeBackAsStored) {
    Json rec = JsonRecord();
    rec["b"] = 1;
    rec["a"] = "x";
    const Json values[] = {true, 42, "text", Json::array({1, "two"}), Json::object({{"k", 1.5}}), rec};
    for (size_t i = 0; i < std::size(values); ++i) ASSERT_FALSE(Set("v" + std::to_string(i), values[i], 60));
    for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(Get("v" + std::to_string(i), nullptr), values[i]);
    // Each reader has its own copy.
    Json got = *Get("v3");
    // v3 is the array of two elements; the local copy now has three.
    got.push_back(3);
    EXPECT_EQ(Get("v3", nullptr).size(), 2u);
}

TEST_F(CacheTest, ExpiredButUnsweptEntryIsAbsentUntilTheSweeperRunsItsCallbacks) {
    std::promise<void> called;
    ASSERT_FALSE(Set("k", "v", 1, {[&] { called.set_value(); }}));
    clk.Advance(2s);
    EXPECT_EQ(Get("k", "dflt"), Json("dflt"));
    EXPECT_FALSE(Remove("k"));  // nothing live: nothing removed, callbacks kept
    auto fut = called.get_future();
    // wait_for runs on real time, not the manual clock, so this is a true 50 ms in which no
    // callback may come.
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    SweepNow(clk);
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

TEST_F(CacheTest, CounterCountsFromTheFirstCall) {
    // The first call fixes the expiry at kT0 + 60. The steps at 30 s and 59 s raise the count to 2
    // and then 7 without moving it, so at 60 s the counter is gone and the next call starts again
    // from 1.
    EXPECT_EQ(IncOrSet("c", 60), 1);
    clk.Advance(30s);
    EXPECT_EQ(IncOrSet("c", 60), 2);
    clk.Advance(29s);
    EXPECT_EQ(StepOrSet("c", 60, 5), 7);
    clk.Advance(1s);  // 60 s after the first call
    EXPECT_FALSE(Has("c"));
    EXPECT_EQ(IncOrSet("c", 60), 1);
}

TEST_F(CacheTest, RenewingCounterLivesFromItsLastStep) {
    EXPECT_EQ(StepAndRenew("r", 60, 1), 1);
    clk.Advance(50s);
    // This step at 50 s moves the expiry from kT0 + 60 to kT0 + 110, which is why the counter is
    // still live at 100 s and gone at 110 s.
    EXPECT_EQ(StepAndRenew("r", 60, 1), 2);
    clk.Advance(50s);  // 100 s after the first step, 50 s after the last
    EXPECT_EQ(IncOrSet("r", 60), 3);  // a plain step keeps the renewed expiry
    clk.Advance(10s);
    EXPECT_FALSE(Has("r"));
    // A lifetime below 1 is refused here as well: the result is 0 and no entry appears.
    EXPECT_EQ(StepAndRenew("r", 0, 1), 0);
    EXPECT_FALSE(Has("r"));
    ASSERT_FALSE(Set("t", "text", 60));
    EXPECT_EQ(StepAndRenew("t", 60, 1), 0);
}

TEST_F(CacheTest, CounterEdgeCases) {
    ASSERT_FALSE(Set("text", "abc", 60));
    // 0 is the answer when the entry holds no number; the text itself stays.
    EXPECT_EQ(StepOrSet("text", 60, 1), 0);
    EXPECT_EQ(Get("text", nullptr), Json("abc"));

    EXPECT_EQ(StepOrSet("absent", 0, 1), 0);
    EXPECT_EQ(StepOrSet("absent", -5, 1), 0);
    EXPECT_FALSE(Has("absent"));

    ASSERT_FALSE(Set("n", 10, 60));  // a counter set by Set
    // The lifetime counts only when a counter is created, so 0 is accepted for a live entry: 10 -
    // 3 = 7.
    EXPECT_EQ(StepOrSet("n", 0, -3), 7);
    EXPECT_EQ(Get("n", nullptr), Json(7));
}

TEST_F(CacheTest, CounterIsExactUnderConcurrentUse) {
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([] {
            for (int i = 0; i < kEach; ++i) IncOrSet("hits", 600);
        });
    for (auto& t : ts) t.join();
    // 8 threads with 500 steps each must give exactly 4000; a read and write that were not one
    // atomic step would lose some.
    EXPECT_EQ(Get("hits", nullptr), Json(kThreads * kEach));
}

TEST_F(CacheTest, CallbacksAreReplacedKeptAndDropped) {
    std::atomic<int> a{0}, b{0}, c{0};
    std::promise<void> done;
    ASSERT_FALSE(Set("k", 1, 10, {[&] { ++a; }}));
    // The empty function at the front has to be skipped, not called. The promise is set by the
    // last callback, so waiting for it means the earlier ones in the list have run.
    ASSERT_FALSE(Set("k", 2, 10, {nullptr, [&] { ++b; }, [&] { done.set_value(); }}));  // replaces
    ASSERT_FALSE(Set("k", 3, 10));                                                     // keeps
    ASSERT_FALSE(Set("gone", 1, 10, {[&] { ++c; }}));
    ASSERT_FALSE(Remove("gone"));  // drops without calling
    // Set again without callbacks: the dropped one must not come back with the new entry.
    ASSERT_FALSE(Set("gone", 1, 10));
    SweepNow(clk);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.load(), 0);
    EXPECT_EQ(b.load(), 1);
    EXPECT_FALSE(Has("gone"));
    EXPECT_EQ(c.load(), 0);
}

TEST_F(CacheTest, FailingCallbackIsQuietAndTheSweeperLivesOn) {
    std::promise<void> second;
    // The first callback throws and the second must still run, so each failure has to be caught by
    // itself.
    ASSERT_FALSE(Set("k", 1, 1,
                     {[] { throw std::runtime_error("callback failed"); },
                      [&] {
                          // Callbacks run on a task of their own, so the cache is free to use.
                          (void)Set("from-callback", 1, 600);
                          second.set_value();
                      }}));
    SweepNow(clk);
    ASSERT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Has("from-callback"));
    // The count is taken after the failure, so a higher one later proves that the sweeper outlived
    // it.
    const uint64_t before = testing::Sweeps();
    ASSERT_FALSE(Set("k2", 1, 1));
    SweepNow(clk);
    EXPECT_GT(testing::Sweeps(), before);
}

TEST_F(CacheTest, SteadyHasCallsPostponeSweepingUntilAQuietGap) {
    std::promise<void> swept;
    ASSERT_FALSE(Set("k", 1, 1, {[&] { swept.set_value(); }}));
    (void)Has("x");
    testing::WaitIdle();
    // Read only once the sweeper is idle, so a sweep still under way cannot be counted in the
    // loop.
    const uint64_t before = testing::Sweeps();
    // k expires in the first round, yet calls one second apart keep putting the sweep off. The gap
    // of three seconds after the loop lets exactly one sweep through.
    for (int i = 0; i < 10; ++i) {
        clk.Advance(1s);
        (void)Has("x");
        testing::WaitIdle();
    }
    EXPECT_EQ(testing::Sweeps(), before);
    clk.Advance(3s);
    (void)Has("x");
    testing::WaitIdle();
    EXPECT_EQ(testing::Sweeps(), before + 1);
    EXPECT_EQ(swept.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(CacheTest, AnEntrySetAgainBeforeTheSweepStays) {
    ASSERT_FALSE(Set("k", 1, 1));
    clk.Advance(61s);
    // The old expiry has passed, but the entry now lives until kT0 + 661. The sweep must go by the
    // current expiry, not by the one it was first set with.
    ASSERT_FALSE(Set("k", 2, 600));
    testing::Wake();
    testing::WaitIdle();
    EXPECT_EQ(Get("k", nullptr), Json(2));
}

// ---- sessions ----

using CacheSessionTest = CacheTest;

TEST_F(CacheSessionTest, FileHoldsTheExactMessagePackForm) {
    ASSERT_FALSE(Set("PLWAFSESS:_abc123", SessionRecord(true), 86400));
    const std::string path = home.Home("data/sessions/abc123");
    auto data = common::ReadFile(path);
    ASSERT_TRUE(data.ok());
    // 0x82 opens a map of two pairs, 0xa7 a text of 7 bytes, and 0xd3 a signed 64-bit integer. The
    // literals are split because the E of Expires would otherwise be read as part of the hex
    // escape.
    std::string want = "\x82\xa7" "Expires" "\xd3";
    const int64_t exp = kT0 + 86400;
    // The expiry goes in with its highest byte first: 1700086400 is 0x65554280, so the bytes are
    // 00 00 00 00 65 55 42 80.
    for (int i = 7; i >= 0; --i) want += static_cast<char>((static_cast<uint64_t>(exp) >> (8 * i)) & 0xff);
    // A text of 5 bytes, then a map of one pair whose value 0xc3 is true.
    want += "\xa5" "Value" "\x81\xa7" "IsLogin" "\xc3";
    EXPECT_EQ(data.value(), want);
    EXPECT_EQ(FileMode(path), 0644u);
    EXPECT_EQ(SessionFilename("PLWAFSESS:_abc123"), path);
}

TEST_F(CacheSessionTest, RemoveDeletesTheFileAndReportsAMissingOne) {
    ASSERT_FALSE(Set("PLWAFSESS:_s1", SessionRecord(true), 60));
    const std::string path = home.Home("data/sessions/s1");
    ASSERT_TRUE(common::PathExists(path));
    EXPECT_FALSE(Remove("PLWAFSESS:_s1"));
    EXPECT_FALSE(common::PathExists(path));

    ASSERT_FALSE(Set("PLWAFSESS:_s2", SessionRecord(true), 60));
    // The file goes away behind the cache's back, so Remove meets an entry in memory without its
    // file.
    std::remove(home.Home("data/sessions/s2").c_str());
    Err e = Remove("PLWAFSESS:_s2");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("no such file"), std::string::npos) << e.Error();
    EXPECT_FALSE(Has("PLWAFSESS:_s2"));  // removed from memory all the same
}

TEST_F(CacheSessionTest, CounterOnASessionKeyRewritesTheFileWithTheSameExpiry) {
    EXPECT_EQ(IncOrSet("PLWAFSESS:_n", 100), 1);
    clk.Advance(10s);
    EXPECT_EQ(IncOrSet("PLWAFSESS:_n", 100), 2);
    auto data = common::ReadFile(home.Home("data/sessions/n"));
    ASSERT_TRUE(data.ok());
    int64_t exp = 0;
    Json v;
    ASSERT_FALSE(DecodeSessionItem(data.value(), exp, v));
    // The second step came at 10 s, yet the rewritten file still says kT0 + 100 and not kT0 + 110.
    EXPECT_EQ(exp, kT0 + 100);
    EXPECT_EQ(v, Json(2));
}

TEST_F(CacheSessionTest, IdsThatAreNotPlainNamesLiveInMemoryOnly) {
    ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    // This is where the id ../victim would lead from data/sessions, so a write or a delete through
    // that key would show here.
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/victim"), "keep"));
    for (const std::string id : {"../victim", "..", ".", "", "a/b", "a\\b"}) {
        const std::string key = std::string(kSessionPrefix) + id;
        // An empty name means that the key has no file; Set, Has and Remove then work on memory
        // alone and still succeed.
        EXPECT_EQ(SessionFilename(key), "") << id;
        ASSERT_FALSE(Set(key, SessionRecord(true), 60)) << id;
        EXPECT_TRUE(Has(key)) << id;
        EXPECT_FALSE(Remove(key)) << id;
        EXPECT_FALSE(Has(key)) << id;
    }
    auto victim = common::ReadFile(home.Home("data/victim"));
    ASSERT_TRUE(victim.ok());
    EXPECT_EQ(victim.value(), "keep");
    EXPECT_FALSE(common::PathExists(home.Home("data/sessions/victim")));
    EXPECT_FALSE(common::PathExists(home.Home("data/sessions/..")) && common::IsRegularFile(home.Home("data/sessions/..")));
}

TEST_F(CacheSessionTest, SweeperLeavesSessionFilesOnDisk) {
    ASSERT_FALSE(Set("PLWAFSESS:_old", SessionRecord(true), 1));
    SweepNow(clk);
    EXPECT_FALSE(Has("PLWAFSESS:_old"));
    // The sweep clears memory only; an expired file goes when the next start loads the folder, as
    // the restart test shows.
    EXPECT_TRUE(common::PathExists(home.Home("data/sessions/old")));
}

// Not a fixture test, because the files have to be on disk before Init runs.
TEST(CacheSession, RestartKeepsLiveSessionsAndDropsTheRest) {
    pl::testing::TempHome home;
    ManualClock clk(ManualClock::At(kT0));
    const std::string dir = home.Home("data/sessions");
    ASSERT_FALSE(common::MkdirAll(dir));
    // Set an hour before the restart with a day's lifetime.
    const int64_t live_exp = kT0 - 3600 + 86400;
    ASSERT_FALSE(common::WriteFileAtomic(dir + "/live", EncodeSessionItem(live_exp, SessionRecord(true))));
    // An expiry equal to the current second already counts as expired.
    ASSERT_FALSE(common::WriteFileAtomic(dir + "/expired", EncodeSessionItem(kT0, SessionRecord(true))));
    // 0xc1 is a byte MessagePack never uses, while the next file is valid MessagePack but an array
    // of three instead of a map.
    ASSERT_FALSE(common::WriteFileAtomic(dir + "/garbage", "\xc1 not msgpack"));
    ASSERT_FALSE(common::WriteFileAtomic(dir + "/notamap", std::string("\x93\x01\x02\x03")));
    // The content is a live session, so only the name of this temporary file can be the reason to
    // drop it.
    ASSERT_FALSE(common::WriteFileAtomic(dir + "/.live.tmp-Ab12Cd", EncodeSessionItem(live_exp, SessionRecord(true))));
    struct stat kept {};
    ASSERT_EQ(stat((dir + "/live").c_str(), &kept), 0);

    // The load runs beside the start; a session key waits for it, so the first look finds it.
    Init();

    EXPECT_TRUE(Has("PLWAFSESS:_live"));
    const Json restored = Get("PLWAFSESS:_live", nullptr);
    ASSERT_TRUE(restored.is_object());
    EXPECT_EQ(restored.value("IsLogin", false), true);
    for (const char* gone : {"expired", "garbage", "notamap", ".live.tmp-Ab12Cd"})
        EXPECT_FALSE(common::PathExists(dir + "/" + gone)) << gone;
    for (const char* gone : {"expired", "garbage"}) EXPECT_FALSE(Has(std::string(kSessionPrefix) + gone));

    auto data = common::ReadFile(dir + "/live");
    ASSERT_TRUE(data.ok());
    int64_t exp = 0;
    Json v;
    ASSERT_FALSE(DecodeSessionItem(data.value(), exp, v));
    EXPECT_EQ(exp, live_exp);
    EXPECT_EQ(FileMode(dir + "/live"), 0644u);
    // Read, never written again: a start with many sessions does not sync a file for each.
    struct stat after {};
    ASSERT_EQ(stat((dir + "/live").c_str(), &after), 0);
    // A replacement by rename would change the inode, and a write in place the modification time.
    EXPECT_EQ(after.st_ino, kept.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, kept.st_mtim.tv_sec);
    clk.Set(ManualClock::At(live_exp));
    EXPECT_FALSE(Has("PLWAFSESS:_live"));
}

TEST(CacheSession, DecodeRefusesBrokenFiles) {
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"truncated", EncodeSessionItem(5, true).substr(0, 10)},
        {"no expiry", std::string("\x81\xa5Value\xc3")},
        {"text expiry", std::string("\x82\xa7" "Expires" "\xa1x\xa5Value\xc3")},
        {"deep nesting", std::string(400, '\x91')},
    };
    // The truncated case keeps 10 bytes: the map byte, the 8 bytes of the key and the integer tag,
    // without the number. The deep one is 400 one-element arrays, each inside the last, that never
    // reach a value.
    for (const auto& c : cases) {
        int64_t exp = 0;
        Json v;
        EXPECT_TRUE(DecodeSessionItem(c.data, exp, v)) << c.name;
    }
    int64_t exp = 0;
    Json v;
    // A negative expiry comes back unchanged: decoding does not judge whether an item is still
    // live.
    ASSERT_FALSE(DecodeSessionItem(EncodeSessionItem(-7, Json::array({nullptr, 1.5, "x", -3})), exp, v));
    EXPECT_EQ(exp, -7);
    EXPECT_EQ(v, Json::array({nullptr, 1.5, "x", -3}));
}

}  // namespace
}  // namespace pl::cache
