#include "core/worker_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "core/tasks.h"

namespace pl::core::internal {

struct WorkerPool::Worker {
    std::condition_variable cv;
    bool woken = false;  // handed a task's wake-up by Submit
    bool busy = false;
    uint64_t tasks = 0;  // tasks started
    pid_t tid = 0;

    // The watcher's own view (only its thread touches it): the task it looked at, the thread's
    // CPU time then, and how many looks in a row found it blocked in that task.
    uint64_t seen_task = 0;
    int64_t seen_cpu = -1;
    std::chrono::steady_clock::time_point seen_at;
    int blocked_looks = 0;

    // One look of the watcher at the worker while it runs `task`: blocked when it has slept
    // through several looks in that task, using little CPU. Time a thread spends ready to run
    // is counted only once it runs again, so a worker that waits for a busy CPU is told apart
    // by its state, not by its figures.
    bool LooksBlocked(uint64_t task);
};

struct WorkerPool::State {
    mutable std::mutex mu;
    std::condition_variable done, watch;
    std::deque<std::function<void()>> queue;
    std::atomic<size_t> queued{0};
    std::vector<std::shared_ptr<Worker>> workers;  // alive
    std::vector<std::shared_ptr<Worker>> idle;     // asleep; the last to fall asleep is woken first
    size_t max = 1, max_extra = 0, threads = 0, busy = 0, spinning = 0, woken = 0;
    int cores = 1;
    uint64_t finished = 0;  // tasks run to their end
    uint64_t judged = 0;    // stalls the watcher looked at
    std::chrono::seconds idle_exit{60};
    bool stopping = false;
    bool watching = false;        // the watcher thread exists
    bool watcher_parked = false;  // it waits for a reason to look
};

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
// Tasks waiting while no worker finished one for this long: the watcher looks why.
constexpr auto kStall = std::chrono::milliseconds(10);
constexpr auto kExtraIdleExit = std::chrono::seconds(5);
// Looks in a row that must find a worker asleep in one task before it counts as blocked.
constexpr int kBlockedLooks = 3;

// Nanoseconds the thread ran or stood ready to run; -1 when the kernel does not say.
int64_t OnCpuNanos(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(buf, "%llu %llu", &run, &wait) != 2) return -1;
    return static_cast<int64_t>(run + wait);
}

// Whether the thread sleeps now (in the kernel, on I/O or a lock), rather than running or
// standing ready to run.
bool SleepsNow(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* end = std::strrchr(buf, ')');  // the name may hold anything
    if (!end || end[1] != ' ') return false;
    const char state = end[2];
    return state == 'S' || state == 'D';
}

}  // namespace

bool WorkerPool::Worker::LooksBlocked(uint64_t task) {
    const int64_t cpu = OnCpuNanos(tid);
    const auto now = std::chrono::steady_clock::now();
    if (task != seen_task) {
        seen_task = task;
        blocked_looks = 0;
    } else {
        const int64_t half = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seen_at).count() / 2;
        const bool idle = cpu < 0 || seen_cpu < 0 || cpu - seen_cpu < half;
        blocked_looks = idle && SleepsNow(tid) ? blocked_looks + 1 : 0;
    }
    seen_cpu = cpu;
    seen_at = now;
    return blocked_looks >= kBlockedLooks;
}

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
    state_->cores = UsableCores();
    state_->max_extra = max_extra == kExtraByCores ? kExtraPerCore * static_cast<size_t>(state_->cores) : max_extra;
    state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() { Stop(); }

// Called with the lock held.
void WorkerPool::Spawn(const std::shared_ptr<State>& st) {
    ++st->threads;
    try {
        std::thread([st] { Loop(st); }).detach();  // the worker sets its own (batch) policy
    } catch (...) {
        --st->threads;  // the task waits for a running worker
    }
}

void WorkerPool::Submit(std::function<void()> fn) {
    auto& s = *state_;
    std::shared_ptr<Worker> wake;
    {
        std::lock_guard lk(s.mu);
        s.queue.push_back(std::move(fn));
        s.queued.store(s.queue.size(), std::memory_order_release);
        // Every queued task needs a worker of its own on its way to the queue: the one looking
        // for work, or a sleeping one woken for it.
        if (s.spinning + s.woken >= s.queue.size()) return;
        if (!s.idle.empty()) {
            wake = std::move(s.idle.back());
            s.idle.pop_back();
            wake->woken = true;
            ++s.woken;
        } else if (s.threads < s.max) {
            Spawn(state_);
            return;
        } else if (s.max_extra > 0) {
            // Every worker runs: the watcher looks whether they are stuck.
            if (!s.watching) {
                s.watching = true;
                try {
                    StartThread([st = state_] { Watch(st); }).detach();
                } catch (...) {
                    s.watching = false;
                }
            }
            if (s.watcher_parked) s.watch.notify_one();
            return;
        } else {
            return;
        }
    }
    wake->cv.notify_one();  // outside the lock: the worker wakes to a free mutex
}

void WorkerPool::Watch(std::shared_ptr<State> st) {
    auto& s = *st;
    std::unique_lock lk(s.mu);
    while (!s.stopping) {
        if (s.queue.empty() || s.threads < s.max) {  // nothing waits, or Submit makes a worker
            s.watcher_parked = true;
            s.watch.wait(lk);
            s.watcher_parked = false;
            continue;
        }
        if (s.busy < s.threads) {  // a worker is on its way to the queue (one just made, say)
            s.watch.wait_for(lk, kStall);
            continue;
        }
        const uint64_t seen = s.finished;
        std::vector<std::pair<std::shared_ptr<Worker>, uint64_t>> busy;  // (worker, its task)
        for (const auto& w : s.workers)
            if (w->busy) busy.emplace_back(w, w->tasks);
        // The whole look, whatever wakes the watcher meanwhile.
        const auto until = std::chrono::steady_clock::now() + kStall;
        while (!s.stopping && s.watch.wait_until(lk, until) != std::cv_status::timeout) {
        }
        if (s.stopping || s.queue.empty() || s.finished != seen) continue;
        ++s.judged;
        if (s.threads >= s.max + s.max_extra) continue;
        lk.unlock();
        size_t blocked = 0;
        for (auto& [w, task] : busy)
            if (w->LooksBlocked(task)) ++blocked;
        lk.lock();
        const size_t on_cpu = busy.size() - blocked;
        if (!s.stopping && blocked > 0 && on_cpu < static_cast<size_t>(s.cores) && !s.queue.empty() &&
            s.finished == seen && s.threads < s.max + s.max_extra)
            Spawn(st);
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
    for (const auto& w : s.idle) w->cv.notify_one();
    s.watch.notify_all();
    s.done.wait(lk, [&] { return s.threads == 0; });
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads;
}

uint64_t WorkerPool::StallsJudged() const {
    std::lock_guard lk(state_->mu);
    return state_->judged;
}

void WorkerPool::Loop(std::shared_ptr<State> st) {
    auto& s = *st;
    auto me = std::make_shared<Worker>();
    me->tid = ::gettid();
    // Batch scheduling: a worker woken for a task does not preempt the thread that queued it
    // (a network thread, which goes on reading and answering); it runs when a core is free.
    // Under load this halves the context switches per request.
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock lk(s.mu);
    s.workers.push_back(me);
    auto leave = [&] {
        std::erase(s.workers, me);
        --s.threads;
        s.done.notify_all();
    };
    for (;;) {
        if (s.queue.empty() && !s.stopping && s.spinning == 0) {
            ++s.spinning;
            lk.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (s.queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lk.lock();
            --s.spinning;
        }
        while (s.queue.empty()) {
            if (s.stopping) return leave();
            s.idle.push_back(me);
            // Workers beyond the usual number end soon: they were made for a stall.
            const auto idle_exit =
                s.threads > s.max ? std::min<std::chrono::seconds>(s.idle_exit, kExtraIdleExit) : s.idle_exit;
            const bool woken = me->cv.wait_for(lk, idle_exit, [&] { return me->woken || s.stopping; });
            if (me->woken) {
                me->woken = false;
                --s.woken;
                continue;
            }
            std::erase(s.idle, me);
            if (!woken && s.queue.empty() && !s.stopping) return leave();
        }
        auto fn = std::move(s.queue.front());
        s.queue.pop_front();
        s.queued.store(s.queue.size(), std::memory_order_release);
        ++s.busy;
        me->busy = true;
        ++me->tasks;
        lk.unlock();
        try {
            fn();
        } catch (...) {
            logging::Error(CurrentPanicTrace());
        }
        fn = nullptr;
        lk.lock();
        --s.busy;
        me->busy = false;
        ++s.finished;
        s.done.notify_all();
    }
}

}  // namespace pl::core::internal
