/*
 * Checks how background tasks run, fail and are scheduled. Group tests add tasks, call Run to wait
 * for them and then read counters the tasks changed; single-task tests wait on a promise, since
 * nothing joins the task for them. Failures are thrown inside tasks and must end in a panic
 * handler, a log line or nothing, never in the caller. The scheduling tests start threads from
 * inside a pool worker and compare the policies seen on both sides.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "core/worker_pool.h"
#include "support/temp_home.h"

namespace pl::core {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryGroup, LimitBoundsConcurrencyAndRunWaitsForAll) {
    RecoveryGoroutineGroup g(3);
    std::atomic<int> now{0}, peak{0}, done{0};
    for (int i = 0; i < 10; ++i) {
        g.Add([&] {
            int n = ++now;
            int p = peak.load();
            // Raises peak to n unless another task has already stored a higher value. A failed
            // exchange reloads p, so the loop ends once the stored peak is at least n.
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            std::this_thread::sleep_for(20ms);
            --now;
            ++done;
        });
    }
    g.Run();
    EXPECT_EQ(done.load(), 10);
    EXPECT_LE(peak.load(), 3);
    // With ten tasks sleeping 20 ms each, some must overlap; a peak of 1 would mean the group ran
    // them one after another.
    EXPECT_GE(peak.load(), 2);
}

TEST(RecoveryGroup, FailingTaskRunsPanicHandlerFreesSlotAndOthersGoOn) {
    pl::testing::TempHome home;
    logging::SetLevelForTest(logging::kError);
    // With a single slot, a failing task that kept it would block the tasks behind it, and done
    // would never reach 1.
    RecoveryGoroutineGroup g(1);
    std::atomic<int> panics{0}, done{0};
    g.Add([] { ThrowPanic("boom"); });
    g.Add([] { throw std::runtime_error("plain"); });
    g.Add([&] { ++done; });
    g.Run([&] { ++panics; });
    EXPECT_EQ(panics.load(), 2);
    EXPECT_EQ(done.load(), 1);
    // Log lines may still be buffered, so they are flushed before the file is read back.
    logging::FlushAll();
    auto log = common::ReadFile(logging::GenLogFileDaily("debug"));
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log.value().find("[ERROR] boom\n"), std::string::npos);
    EXPECT_NE(log.value().find("[ERROR] plain\n"), std::string::npos);
}

TEST(RecoveryGroup, EmptyRunAndDoneReturnAtOnce) {
    RecoveryGoroutineGroup g;
    g.Run();
    auto f = g.Done();
    EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
}

TEST(RecoveryGroup, RunWaitsForImmediateTasks) {
    RecoveryGoroutineGroup g;
    std::atomic<bool> finished{false};
    g.Immediate([&] {
        std::this_thread::sleep_for(30ms);
        finished = true;
    });
    g.Run();
    EXPECT_TRUE(finished.load());
}

TEST(WrapHandler, FailureIsSwallowedSoTheJobKeepsRunning) {
    int calls = 0;
    Task job = WrapHandler([&] {
        ++calls;
        ThrowPanic("job failed");
    });
    EXPECT_NO_THROW(job());
    EXPECT_NO_THROW(job());
    EXPECT_EQ(calls, 2);
}

TEST(RecoveryGo, DeferRunsAfterPanicHandler) {
    std::atomic<int> order{0};
    std::promise<void> p;
    int panic_at = 0, defer_at = 0;
    // Throws an int, which is not a std::exception, so a handler catching only that type would
    // miss it.
    RecoveryGoroutine([] { throw 42; })
        .Defer([&] {
            defer_at = ++order;
            p.set_value();
        })
        .Run([&] { panic_at = ++order; });
    // The promise is set last in the deferred step, so once it is ready both plain ints have been
    // written and can be read here.
    ASSERT_EQ(p.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(panic_at, 1);
    EXPECT_EQ(defer_at, 2);
}

// A task started from a batch-scheduled pool worker (a handler's background work) runs with
// the normal policy: it may live long and start programs of its own.
TEST(RecoveryGo, TaskStartedFromAPoolWorkerRunsWithNormalScheduling) {
    internal::WorkerPool pool(1);
    int worker_policy = -1;
    std::promise<int> task_policy;
    pool.Submit([&] {
        worker_policy = sched_getscheduler(0);
        RecoveryGo([&] { task_policy.set_value(sched_getscheduler(0)); });
    });
    // Waits only for the pool's own task. The one it started runs outside the pool, which is why
    // its result comes through a promise with its own wait.
    pool.WaitIdle();
    ASSERT_EQ(worker_policy, SCHED_BATCH);
    auto f = task_policy.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), SCHED_OTHER);
}

// The calling thread's policy as its /proc line shows it (the 41st field).
int ThreadPolicy() {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/stat");
    std::string line((std::istreambuf_iterator<char>(in)), {});
    // The second field is the program name in parentheses and may itself hold spaces or ')'.
    // Cutting after the last ')' and the space behind it makes the first token field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // f[0] is field 3, so field 41 sits at index 38 and needs at least 39 tokens; a shorter line
    // gives -1, which matches no policy.
    return f.size() > 38 ? std::stoi(f[41 - 3]) : -1;
}

// A thread started from a pool worker keeps the worker's batch policy unless it is started
// through StartThread, which has it born with the normal policy (a batch-scheduled one would wait
// milliseconds to run); the worker that started it goes on batch-scheduled.
TEST(StartThread, ThreadStartedFromAPoolWorkerRunsWithNormalScheduling) {
    internal::WorkerPool pool(1);
    int worker = -1, bare = -1, started = -1, after = -1;
    pool.Submit([&] {
        worker = ThreadPolicy();
        // Each thread is joined before the next step, so the references to locals stay valid and
        // the results are written before they are compared.
        std::thread([&] { bare = ThreadPolicy(); }).join();
        StartThread([](int* out) { *out = ThreadPolicy(); }, &started).join();
        // Read again after StartThread, to show that the worker's own policy is still batch
        // afterwards.
        after = ThreadPolicy();
    });
    pool.WaitIdle();
    EXPECT_EQ(worker, SCHED_BATCH);
    EXPECT_EQ(bare, SCHED_BATCH);
    EXPECT_EQ(started, SCHED_OTHER);
    EXPECT_EQ(after, SCHED_BATCH);
}

}  // namespace
}  // namespace pl::core
