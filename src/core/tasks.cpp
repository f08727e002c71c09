/*
 * Runs callables on detached threads, so their completion is tracked through callbacks and shared
 * state, not by joining. RecoveryGoroutine wraps one task with failure and completion handlers;
 * the group adds slot counting on top. A group's counters sit in a reference-counted State that
 * each started thread also holds, so they outlive the group object if it goes first. Start raises
 * the counters before the thread exists, which keeps Wait from returning between the two.
 */
#include "core/tasks.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/common/panic.h"
#include "core/logging/logging.h"

namespace pl::core {
namespace {

// Runs fn; a failure is logged with its trace. Returns false after a failure.
bool Protected(const Task& fn) {
    try {
        if (fn) fn();
        return true;
    } catch (...) {
        logging::Error(CurrentPanicTrace());
        return false;
    }
}

}  // namespace

NormalSchedulingScope::NormalSchedulingScope() {
    if (sched_getscheduler(0) != SCHED_BATCH) return;
    sched_param normal{};
    // Set only when the switch worked, so the destructor changes nothing it has no reason to
    // restore.
    was_batch_ = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal) == 0;
}

NormalSchedulingScope::~NormalSchedulingScope() {
    if (!was_batch_) return;
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
}

void RecoveryGo(Task fn) { RecoveryGoroutine(std::move(fn)).Run(); }

void RecoveryGoroutine::Run(Task panic_handler) {
    if (!handler_) return;
    // The callbacks are moved into the thread's closure, so this object, often a temporary, may be
    // destroyed as soon as Run returns. Run also empties handler_, so it works once per object.
    StartThread([handler = std::move(handler_), panic = std::move(panic_handler), defer = std::move(defer_)] {
        if (!Protected(handler) && panic) panic();
        if (defer) defer();
    }).detach();
}

struct RecoveryGoroutineGroup::State {
    std::mutex mu;
    std::condition_variable cv;
    int limit = 0;  // 0: no limit
    int running = 0;
    int counted = 0;
    Task panic_handler;
};

RecoveryGoroutineGroup::RecoveryGoroutineGroup(int limit) : state_(std::make_shared<State>()) {
    if (limit > 0) Concurrent(limit);
}

RecoveryGoroutineGroup::~RecoveryGoroutineGroup() = default;

RecoveryGoroutineGroup& RecoveryGoroutineGroup::Concurrent(int n) {
    std::lock_guard lk(state_->mu);
    // The first positive limit stays: Concurrent(4) followed by Concurrent(8) leaves 4.
    if (state_->limit == 0 && n > 0) state_->limit = n;
    return *this;
}

RecoveryGoroutineGroup& RecoveryGoroutineGroup::Add(Task fn) {
    queued_.push_back(std::move(fn));
    return *this;
}

void RecoveryGoroutineGroup::Start(Task fn) {
    auto st = state_;
    Task panic;
    {
        std::unique_lock lk(st->mu);
        // With limit 2 and two tasks running, the caller blocks here until a finishing task lowers
        // running to 1.
        st->cv.wait(lk, [&] { return st->limit == 0 || st->running < st->limit; });
        ++st->running;
        ++st->counted;
        panic = st->panic_handler;
    }
    RecoveryGoroutine(std::move(fn))
        .Defer([st] {
            // Runs after the failure handler, so a waiter that sees counted reach 0 knows that
            // handler has finished too.
            std::lock_guard lk(st->mu);
            --st->running;
            --st->counted;
            st->cv.notify_all();
        })
        .Run(std::move(panic));
}

void RecoveryGoroutineGroup::Run(Task panic_handler) {
    if (panic_handler) {
        std::lock_guard lk(state_->mu);
        // Stored before the loop, because Start copies the handler for each task as it launches
        // it.
        state_->panic_handler = std::move(panic_handler);
    }
    for (const auto& fn : queued_) Start(fn);
    Wait();
}

void RecoveryGoroutineGroup::Immediate(Task fn) { Start(std::move(fn)); }

void RecoveryGoroutineGroup::Wait() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->counted == 0; });
}

std::shared_future<void> RecoveryGoroutineGroup::Done() {
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> fut = promise->get_future().share();
    auto st = state_;
    // A thread of its own does the waiting, so the caller gets the future at once.
    StartThread([st, promise] {
        std::unique_lock lk(st->mu);
        st->cv.wait(lk, [&] { return st->counted == 0; });
        promise->set_value();
    }).detach();
    return fut;
}

Task WrapHandler(Task fn) {
    return [fn = std::move(fn)] { Protected(fn); };
}

}  // namespace pl::core
