#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pl::core::internal {
namespace {

using namespace std::chrono_literals;

// A gate that blocking tasks wait at.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 30s, [&] { return open; });
    }
    void Open() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

bool WaitFor(const std::atomic<int>& v, int want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (v.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return v.load() >= want;
}

// A task queued right behind a blocking one must not wait for it, also when the only idle
// worker has been woken for the first and has not run yet.
TEST(WorkerPool, TaskBehindABlockedOneRunsAtOnce) {
    for (int round = 0; round < 50; ++round) {
        WorkerPool pool(64);
        std::atomic<int> warm{0};
        pool.Submit([&] { ++warm; });
        ASSERT_TRUE(WaitFor(warm, 1, 5s));
        pool.WaitIdle();
        std::this_thread::sleep_for(2ms);  // the worker sleeps now
        Gate gate;
        std::atomic<int> quick{0};
        pool.Submit([&] { gate.Wait(); });
        pool.Submit([&] { ++quick; });
        const bool ran = WaitFor(quick, 1, 3s);
        gate.Open();
        ASSERT_TRUE(ran) << "round " << round;
    }
}

TEST(WorkerPool, ManyBlockedTasksRunSideBySideUpToTheLimit) {
    Gate gate;
    std::atomic<int> started{0}, finished{0};
    {
        WorkerPool pool(40);
        for (int i = 0; i < 50; ++i)
            pool.Submit([&] {
                ++started;
                gate.Wait();
                ++finished;
            });
        EXPECT_TRUE(WaitFor(started, 40, 10s));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(started.load(), 40);  // the rest wait for a free worker
        EXPECT_EQ(pool.Threads(), 40u);
        gate.Open();
        pool.WaitIdle();
        EXPECT_EQ(finished.load(), 50);
    }
}

// While every worker is stuck in a slow task, queued work gets extra workers, never more than
// the extra limit; they are made while the stall lasts, one at a time.
TEST(WorkerPool, StuckWorkersGetHelpUpToTheExtraLimit) {
    Gate gate;
    std::atomic<int> started{0}, quick{0};
    {
        WorkerPool pool(2, 60s, 3);
        for (int i = 0; i < 5; ++i)
            pool.Submit([&] {
                ++started;
                gate.Wait();
            });
        EXPECT_TRUE(WaitFor(started, 5, 10s));
        pool.Submit([&] { ++quick; });
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(quick.load(), 0);
        EXPECT_EQ(pool.Threads(), 5u);
        gate.Open();
        pool.WaitIdle();
        EXPECT_EQ(quick.load(), 1);
    }
}

// Workers busy on the CPU are not stuck: more of them would only share the same cores, so
// however long the queue waits the pool stays at its size.
TEST(WorkerPool, CpuBusyWorkersGetNoHelp) {
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0}, quick{0};
    {
        WorkerPool pool(2, 60s, 8);
        for (int i = 0; i < 2; ++i)
            pool.Submit([&] {
                ++spinning;
                while (!stop.load()) {
                }
            });
        ASSERT_TRUE(WaitFor(spinning, 2, 10s));
        for (int i = 0; i < 3; ++i) pool.Submit([&] { ++quick; });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (pool.StallsJudged() < 10 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(pool.StallsJudged(), 10u);
        EXPECT_EQ(pool.Threads(), 2u);
        EXPECT_EQ(quick.load(), 0);
        stop = true;
        pool.WaitIdle();
        EXPECT_EQ(quick.load(), 3);
    }
}

// Without an explicit extra limit, blocked workers get help up to a number tied to the cores
// the process may run on: here one core.
TEST(WorkerPool, ExtraWorkersByTheCores) {
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &before)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the pool's threads inherit it
    Gate gate;
    std::atomic<int> started{0};
    const int limit = 2 + static_cast<int>(WorkerPool::kExtraPerCore);
    {
        WorkerPool pool(2, 60s, WorkerPool::kExtraByCores);
        for (int i = 0; i < limit + 3; ++i)
            pool.Submit([&] {
                ++started;
                gate.Wait();
            });
        EXPECT_TRUE(WaitFor(started, limit, 30s));
        const uint64_t judged = pool.StallsJudged();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (pool.StallsJudged() < judged + 10 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(started.load(), limit);
        EXPECT_EQ(pool.Threads(), static_cast<size_t>(limit));
        gate.Open();
        pool.WaitIdle();
        EXPECT_EQ(started.load(), limit + 3);
    }
    sched_setaffinity(0, sizeof before, &before);
}

TEST(WorkerPool, FailingTaskLeavesTheWorkerUsable) {
    WorkerPool pool(1);
    std::atomic<int> after{0};
    pool.Submit([] { throw std::runtime_error("task failed"); });
    pool.Submit([&] { ++after; });
    pool.WaitIdle();
    EXPECT_EQ(after.load(), 1);
}

TEST(WorkerPool, IdleWorkersEnd) {
    WorkerPool pool(8, 1s);
    std::atomic<int> n{0};
    for (int i = 0; i < 4; ++i) pool.Submit([&] { ++n; });
    pool.WaitIdle();
    EXPECT_EQ(n.load(), 4);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.Threads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.Threads(), 0u);
    pool.Submit([&] { ++n; });  // a new worker is made for new work
    pool.WaitIdle();
    EXPECT_EQ(n.load(), 5);
}

}  // namespace
}  // namespace pl::core::internal
