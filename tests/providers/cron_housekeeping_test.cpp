// The node-local housekeeping jobs: nginx restarts, the rule-hit log, expired site caches, the
// debug-log folder and the memory large jobs freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <atomic>
#include <functional>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/installer.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/scheduler.h"
#include "public/speed_files.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using pl::testing::ManualClock;
using pl::testing::ReadText;
using pl::testing::WaitUntil;
using pl::testing::WriteText;

// An engine address that takes each connection and drops it unanswered, so the status request
// fails at once, until the connection numbered answer_from, which gets an empty JSON reply.
class FlakyEngine {
public:
    explicit FlakyEngine(int answer_from = 1 << 30) : answer_from_(answer_from) {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_.fd(), POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                const int c = accept(listener_.fd(), nullptr, nullptr);
                if (c < 0) continue;
                if (accepted_ + 1 >= answer_from_) {
                    char buf[4096];
                    pollfd in{c, POLLIN, 0};
                    if (poll(&in, 1, 1000) > 0) (void)!read(c, buf, sizeof buf);
                    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                    (void)!write(c, reply, sizeof reply - 1);
                }
                close(c);
                ++accepted_;
            }
        });
    }
    ~FlakyEngine() {
        stop_ = true;
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    int Accepted() const { return accepted_; }

private:
    pl::testing::LoopbackListener listener_;
    int answer_from_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

class NginxRestart : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok"})");
    }
    // Moves the clock on in 5 s steps (the pauses between status requests) until done holds.
    void DriveUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit);
            clk.Advance(5s);
            pub::testing::Wake();
            std::this_thread::sleep_for(5ms);
        }
    }
    // Runs RestartNginx on a thread of its own; `finished` tells when it returned.
    std::thread Run() {
        finished = false;
        return std::thread([this] {
            cron.RestartNginx();
            finished = true;
        });
    }
    pl::testing::TempHome home;
    ManualClock clk{pl::testing::LocalTime(2024, 5, 1, 12, 0, 0)};
    pl::standins::Standins standins{home};
    cronProvider cron;
    std::atomic<bool> finished{false};
};

TEST_F(NginxRestart, AnEngineThatNeverAnswersGetsOneRestartPerRun) {
    FlakyEngine engine;
    setenv("PALISOR_ENGINE_URL", engine.Url().c_str(), 1);
    // First without the service script: the container is restarted. Then with a script that
    // works: it takes the restart.
    for (int round = 1; round <= 2; ++round) {
        if (round == 2) WriteText(common::HostPath("/www/palisor/plw.init"), "echo \"$1\" > \"$(dirname \"$0\")/ran\"\n");
        std::thread run = Run();
        DriveUntil([&] { return engine.Accepted() >= 5 * (round - 1) + 1; });
        // A run that starts while the first still checks returns at once and asks nothing.
        cron.RestartNginx();
        EXPECT_TRUE(NginxRestarting());
        DriveUntil([&] { return finished.load(); });
        run.join();
        EXPECT_EQ(engine.Accepted(), 5 * round);
        EXPECT_FALSE(NginxRestarting());
    }
    EXPECT_EQ(standins.DockerCalls(), std::vector<std::string>{"restart palisor_nginx"});
    EXPECT_EQ(ReadText(common::HostPath("/www/palisor/ran")), "nginx_restart\n");
}

TEST_F(NginxRestart, AnAnswerOnTheThirdAttemptRestartsNothing) {
    FlakyEngine engine(3);
    setenv("PALISOR_ENGINE_URL", engine.Url().c_str(), 1);
    std::thread run = Run();
    DriveUntil([&] { return finished.load(); });
    run.join();
    EXPECT_EQ(engine.Accepted(), 3);
    EXPECT_TRUE(standins.DockerCalls().empty());
    EXPECT_FALSE(NginxRestarting());
}

std::string NumberedLines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "hit " + std::to_string(i) + "\n";
    return s;
}

// What is left of a log of "hit N" lines: an unbroken run of them in their order, each whole.
struct LineRun {
    int last = -1;  // the number of the last line
    int count = 0;
};

void ReadLineRun(const std::string& text, LineRun& run) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    for (size_t p = 0; p < text.size(); ++run.count) {
        const size_t e = text.find('\n', p);
        const std::string line = text.substr(p, e - p);
        ASSERT_EQ(line.rfind("hit ", 0), 0u) << "\"" << line << "\"";
        const int number = std::stoi(line.substr(4));
        if (run.last >= 0) ASSERT_EQ(number, run.last + 1) << "line " << run.count;
        run.last = number;
        p = e + 1;
    }
}

// The text ends with `kept`; before it come whole older lines in order (the last of them may
// end in blanks), fewer than four blocks of them.
void ExpectKeptWithSomeOlder(const std::string& text, const std::string& kept, int first_kept) {
    ASSERT_GE(text.size(), kept.size());
    ASSERT_EQ(text.substr(text.size() - kept.size()), kept);
    std::string older = text.substr(0, text.size() - kept.size());
    EXPECT_LT(older.size(), 4u * 4096);
    if (older.empty()) return;
    const size_t blanks = older.find_last_not_of(' ', older.size() - 2);
    older.erase(blanks + 1, older.size() - 2 - blanks);
    ASSERT_EQ(older.rfind("hit ", 0), 0u);
    EXPECT_EQ(older, NumberedLines(std::stoi(older.substr(4)), first_kept - 1));
}

TEST(RuleHitLog, KeepsTheLastLines) {
    pl::testing::TempHome home;
    const std::string log = common::HostPath("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json");
    cronProvider cron;
    cron.CheckHitLog();  // no log: none is made
    EXPECT_FALSE(common::PathExists(log));

    WriteText(log, NumberedLines(1, 5000), 0600);
    cron.CheckHitLog();
    ExpectKeptWithSomeOlder(ReadText(log), NumberedLines(3001, 5000), 3001);
    EXPECT_EQ(pl::testing::FileMode(log), 0644u);
    // Text after the last line feed counts as a line; a file of 2,000 lines or fewer stays, and
    // so does one with less than a block to drop.
    WriteText(log, NumberedLines(1, 3000) + "partial");
    cron.CheckHitLog();
    const std::string cut = ReadText(log);
    ExpectKeptWithSomeOlder(cut, NumberedLines(1002, 3000) + "partial", 1002);
    cron.CheckHitLog();
    EXPECT_EQ(ReadText(log), cut);
    WriteText(log, NumberedLines(1, 2000));
    cron.CheckHitLog();
    EXPECT_EQ(ReadText(log), NumberedLines(1, 2000));
}

// The engine's writers: a worker that keeps the log open in append mode, and one that opens it
// for each hit. Each appends a line about every millisecond, before, during and after the trim.
TEST(RuleHitLog, LinesAppendedDuringATrimAreKept) {
    pl::testing::TempHome home;
    const std::string log = home.Root("/hits.log");
    constexpr int kOld = 200000, kKeep = 150000;  // large enough that lines arrive during the copy
    for (const bool held_open : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(held_open ? "held open" : "opened per line") + ", round " + std::to_string(round));
            WriteText(log, NumberedLines(1, kOld));
            const int fd = held_open ? open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
            ASSERT_TRUE(!held_open || fd >= 0);
            std::atomic<int> written{kOld}, more{0};
            std::atomic<bool> trimmed{false};
            std::thread engine([&] {
                // Goes on until 20 lines have followed the trim.
                while (!trimmed || more < 20) {
                    const int to = held_open ? fd : open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (to < 0) continue;
                    const std::string line = NumberedLines(written + 1, written + 1);
                    if (write(to, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                        ++written;
                        if (trimmed) ++more;
                    }
                    if (!held_open) close(to);
                    std::this_thread::sleep_for(1ms);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
            auto cut = pub::TrimToLastLines(log, kKeep);
            trimmed = true;
            engine.join();
            if (fd >= 0) close(fd);
            ASSERT_TRUE(cut.ok()) << cut.err().Error();
            ASSERT_TRUE(*cut);
            // What is left is an unbroken run of lines in their order, up to the last one written.
            LineRun run;
            ASSERT_NO_FATAL_FAILURE(ReadLineRun(ReadText(log), run));
            EXPECT_EQ(run.last, written.load());
            EXPECT_GE(run.count, kKeep + 20);
        }
    }
}

// The engine's append that lands between the trim's last look at the size and its cut (the
// hook writes it at that moment) is kept; the file starts with a whole line and keeps its lines
// in order.
TEST(RuleHitLog, ALineAppendedRightBeforeTheCutIsKept) {
    pl::testing::TempHome home;
    const std::string log = home.Root("/hits.log");
    for (const int lines : {5000, 50000}) {
        SCOPED_TRACE(lines);
        WriteText(log, NumberedLines(1, lines));
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string late = NumberedLines(lines + 1, lines + 1);
        pub::testing::SetBeforeTrimCut([&] { ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size())); });
        auto cut = pub::TrimToLastLines(log, 2000);
        pub::testing::SetBeforeTrimCut(nullptr);
        close(fd);
        ASSERT_TRUE(cut.ok()) << cut.err().Error();
        EXPECT_TRUE(*cut);
        const std::string text = ReadText(log);
        LineRun run;
        ASSERT_NO_FATAL_FAILURE(ReadLineRun(text, run));
        EXPECT_EQ(run.last, lines + 1);
        EXPECT_GE(run.count, 2000);
        EXPECT_LT(text.size(), NumberedLines(lines - 1999, lines + 1).size() + 2 * 4096);
    }
}

class SpeedCache : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        for (const char* site : {"s1", "s2", "s3"}) {
            WriteText(pub::WwwRootDir() + "/" + site + "/page.bin", "cached");
            WriteText(pub::WwwRootDir() + "/" + site + "/.well-known/acme-challenge/t", "token");
        }
        WriteText(pub::SpeedShowPath(), "[]");
    }
    bool Cached(const char* site) { return common::PathExists(pub::WwwRootDir() + "/" + site + "/page.bin"); }

    pl::testing::TempHome home;
    ManualClock clk{pl::testing::LocalTime(2024, 5, 1, 12, 0, 0)};
    const int64_t now = clock::Unix();
    cronProvider cron;
};

TEST_F(SpeedCache, EmptiesTheSitesWhoseLifetimeRanOut) {
    Json map = Json::object();
    auto entry = [](bool open, int64_t expire, int64_t timestamp) {
        Json e = Json::object();
        e["open"] = open;
        e["expire"] = expire;
        e["timestamp"] = timestamp;
        e["site_name"] = "a.test";
        e["force"] = Json::object();
        return e;
    };
    map["s1"] = entry(true, 3600, now - 3601);   // ran out
    map["s2"] = entry(true, 3600, now - 3600);   // runs out this second: not yet
    map["s3"] = entry(false, 10, 0);              // acceleration off
    ASSERT_FALSE(pub::WriteJsonFile(pub::SpeedMapPath(), map));

    // The cache-rule editors hold the list's lock: the job waits for them.
    std::thread job;
    {
        auto held = pub::EngineFileLock::Acquire(pub::SpeedShowPath());
        ASSERT_TRUE(held.ok());
        job = std::thread([&] { cron.CheckSpeedCacheNew(); });
        ASSERT_TRUE(WaitUntil([&] { return !Cached("s1"); }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(JsonDecode(ReadText(pub::SpeedMapPath())).value(), map);
    }
    job.join();
    map["s1"]["timestamp"] = now;
    EXPECT_EQ(ReadText(pub::SpeedMapPath()), pub::EncodeJsonFile(map).value());
    EXPECT_TRUE(common::PathExists(pub::WwwRootDir() + "/s1/.well-known/acme-challenge/t"));
    EXPECT_TRUE(Cached("s2"));
    EXPECT_TRUE(Cached("s3"));
}

TEST_F(SpeedCache, AnUnreadableMapChangesAndLogsNothing) {
    WriteText(pub::SpeedMapPath(), "{not json");
    const std::string before = pl::testing::DebugLog();
    cron.CheckSpeedCacheNew();
    EXPECT_EQ(ReadText(pub::SpeedMapPath()), "{not json");
    EXPECT_EQ(pl::testing::DebugLog(), before);
    EXPECT_TRUE(Cached("s1"));
}

TEST(DebugLogFolder, IsRemovedWhole) {
    pl::testing::TempHome home;
    logging::SetLevelForTest(logging::kDebug);
    logging::Debug("a line");
    logging::FlushAll();
    ASSERT_TRUE(common::PathExists(common::AbsPath("./logs/debug")));
    ClearDebugLog();
    EXPECT_FALSE(common::PathExists(common::AbsPath("./logs/debug")));
}

// A job that built and dropped many small values (as a big JSON document is) leaves the freed
// memory with the allocator; the job gives it back once there is enough of it to matter.
TEST(FreedMemory, IsGivenBackOnceItMatters) {
    pl::testing::TempHome home;
    GiveBackFreedMemory();
    const int64_t before = common::ResidentBytes();
    std::unique_ptr<char[]> pin;  // still in use above the freed blocks, as a long-lived value is
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 64 * 1024; ++i) {
            blocks.emplace_back(new char[1024]);
            std::memset(blocks.back().get(), 1, 1024);
        }
        pin.reset(new char[64]);
        ASSERT_GT(common::ResidentBytes(), before + (48 << 20));
    }
    // What the allocator kept of it (all, with glibc) goes back now.
    GiveBackFreedMemory();
    EXPECT_LT(common::ResidentBytes(), before + (16 << 20));
}

}  // namespace
}  // namespace pl::providers
