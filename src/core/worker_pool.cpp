#include "core/worker_pool.h"

#include <sched.h>

#include <thread>

#include "core/common/panic.h"
#include "core/logging/logging.h"

namespace pl::core::internal {

struct WorkerPool::State {
    mutable std::mutex mu;
    std::condition_variable cv, done, watch;
    std::deque<std::function<void()>> queue;
    std::atomic<size_t> queued{0};
    size_t max = 1, max_extra = 0, threads = 0, idle = 0, busy = 0, spinning = 0;
    uint64_t finished = 0;  // tasks run to their end
    std::chrono::seconds idle_exit{60};
    bool stopping = false;
    bool watching = false;
};

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
// Tasks waiting while no worker finished one for this long: the workers are stuck.
constexpr auto kStall = std::chrono::milliseconds(10);
constexpr auto kExtraIdleExit = std::chrono::seconds(5);
}  // namespace

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

WorkerPool::WorkerPool(size_t max, std::chrono::seconds idle_exit, size_t max_extra)
    : state_(std::make_shared<State>()) {
    state_->max = max < 1 ? 1 : max;
    state_->max_extra = max_extra;
    state_->idle_exit = idle_exit;
}

// Called with the lock held.
void WorkerPool::Spawn(const std::shared_ptr<State>& st) {
    ++st->threads;
    try {
        std::thread([st] { Loop(st); }).detach();
    } catch (...) {
        --st->threads;  // the task waits for a running worker
    }
}

void WorkerPool::Watch(std::shared_ptr<State> st) {
    auto& s = *st;
    std::unique_lock lk(s.mu);
    while (!s.stopping) {
        if (s.queue.empty() || s.threads < s.max) {
            s.watch.wait(lk);
            continue;
        }
        const uint64_t seen = s.finished;
        s.watch.wait_for(lk, kStall);
        if (!s.stopping && !s.queue.empty() && s.finished == seen && s.busy >= s.threads &&
            s.threads < s.max + s.max_extra)
            Spawn(st);
    }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> fn) {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    s.queue.push_back(std::move(fn));
    s.queued.store(s.queue.size(), std::memory_order_release);
    // Every queued task needs a worker of its own on its way to the queue: a spinning one, or a
    // sleeping one woken for it (still counted as idle until it runs again).
    if (s.spinning + s.idle >= s.queue.size()) {
        if (s.queue.size() > s.spinning) s.cv.notify_one();
        return;
    }
    if (s.threads < s.max) {
        Spawn(state_);
        return;
    }
    // Every worker runs: the watcher looks whether they are stuck.
    if (s.max_extra > 0) {
        if (!s.watching) {
            s.watching = true;
            try {
                std::thread([st = state_] { Watch(st); }).detach();
            } catch (...) {
                s.watching = false;
            }
        }
        s.watch.notify_one();
    }
}

void WorkerPool::WaitIdle() {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    s.done.wait(lk, [&] { return s.queue.empty() && s.busy == 0; });
}

void WorkerPool::Stop() {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    s.stopping = true;
    s.cv.notify_all();
    s.watch.notify_all();
    s.done.wait(lk, [&] { return s.threads == 0; });
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads;
}

void WorkerPool::Loop(std::shared_ptr<State> st) {
    auto& s = *st;
    std::unique_lock lk(s.mu);
    for (;;) {
        if (s.queue.empty() && !s.stopping) {
            ++s.spinning;
            lk.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (s.queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lk.lock();
            --s.spinning;
        }
        while (s.queue.empty()) {
            if (s.stopping) {
                --s.threads;
                s.done.notify_all();
                return;
            }
            ++s.idle;
            // Workers beyond the usual number end soon: they were made for a stall.
            const auto idle_exit =
                s.threads > s.max ? std::min<std::chrono::seconds>(s.idle_exit, kExtraIdleExit) : s.idle_exit;
            const bool timed_out = s.cv.wait_for(lk, idle_exit) == std::cv_status::timeout;
            --s.idle;
            if (timed_out && s.queue.empty() && !s.stopping) {
                --s.threads;
                s.done.notify_all();
                return;
            }
        }
        auto fn = std::move(s.queue.front());
        s.queue.pop_front();
        s.queued.store(s.queue.size(), std::memory_order_release);
        ++s.busy;
        lk.unlock();
        try {
            fn();
        } catch (...) {
            logging::Error(CurrentPanicTrace());
        }
        fn = nullptr;
        lk.lock();
        --s.busy;
        ++s.finished;
        s.done.notify_all();
    }
}

}  // namespace pl::core::internal
