// Look-ups that outlive their caller's time limit: they must not run on after what they use is
// gone, whether a fixture frees its table or the process exits.
#include "public/resolver.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/worker_pool.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

// A resolver that answers only once released, then marks a flag its owner frees.
struct SlowTable {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> answered{false};

    ResolveFn Fn() {
        return [this](const std::string&) -> Result<std::vector<std::string>> {
            gate.wait();
            answered = true;
            return std::vector<std::string>{"192.0.2.1"};
        };
    }
};

TEST(Resolver, PuttingTheResolverBackWaitsForItsLateLookUps) {
    auto table = std::make_unique<SlowTable>();
    SetResolver(table->Fn());
    auto r = LookupHost("slow.example", 20ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Error(), "lookup slow.example: i/o timeout");

    std::thread opener([gate = &table->release] {
        std::this_thread::sleep_for(100ms);
        gate->set_value();
    });
    SetResolver(nullptr);
    EXPECT_TRUE(table->answered);  // finished before the swap returned, so freeing is safe
    opener.join();
    table.reset();
}

// A handler's look-up runs on a thread of its own, which must not keep the worker's batch policy.
TEST(Resolver, LookUpFromAPoolWorkerRunsWithNormalScheduling) {
    std::atomic<int> policy{-1};
    SetResolver([&policy](const std::string&) -> Result<std::vector<std::string>> {
        policy = sched_getscheduler(0);
        return std::vector<std::string>{"192.0.2.1"};
    });
    core::internal::WorkerPool pool(1);
    int worker = -1;
    pool.Submit([&worker] {
        worker = sched_getscheduler(0);
        EXPECT_TRUE(LookupHost("worker.example", 5s).ok());
    });
    pool.WaitIdle();
    SetResolver(nullptr);
    ASSERT_EQ(worker, SCHED_BATCH);
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}

TEST(Resolver, AnswersWithinTheLimitAsBefore) {
    SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "a.example") return std::vector<std::string>{"192.0.2.7"};
        return Err("no such host");
    });
    auto ok = LookupHost("a.example");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(LookupHost("b.example").err().Error(), "no such host");
    SetResolver(nullptr);
}

// The process exits while a timed-out look-up still runs: exit waits for it instead of tearing
// the program down under it.
TEST(ResolverDeathTest, ExitWaitsForALateLookUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetResolver([](const std::string&) -> Result<std::vector<std::string>> {
                std::this_thread::sleep_for(200ms);
                std::fputs("look-up finished\n", stderr);
                return std::vector<std::string>{};
            });
            (void)LookupHost("late.example", 10ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "look-up finished");
}

}  // namespace
}  // namespace pl::pub
