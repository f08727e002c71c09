#include "core/worker_pool.h"

#include <thread>

#include "core/common/panic.h"
#include "core/logging/logging.h"

namespace pl::core::internal {

struct WorkerPool::State {
    mutable std::mutex mu;
    std::condition_variable cv, done;
    std::deque<std::function<void()>> queue;
    std::atomic<size_t> queued{0};
    size_t max = 1, threads = 0, idle = 0, busy = 0, spinning = 0;
    std::chrono::seconds idle_exit{60};
    bool stopping = false;
};

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
}

WorkerPool::WorkerPool(size_t max, std::chrono::seconds idle_exit) : state_(std::make_shared<State>()) {
    state_->max = max < 1 ? 1 : max;
    state_->idle_exit = idle_exit;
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
        ++s.threads;
        try {
            std::thread([st = state_] { Loop(st); }).detach();
        } catch (...) {
            --s.threads;  // the task waits for a running worker
        }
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
            const bool timed_out = s.cv.wait_for(lk, s.idle_exit) == std::cv_status::timeout;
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
        s.done.notify_all();
    }
}

}  // namespace pl::core::internal
