#pragma once
// Background work that never ends the process: a failure inside a task is caught, logged at
// ERROR with its trace, and ends only that task.
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace pl::core {

using Task = std::function<void()>;

// Starts fn on a thread of its own, protected, with the normal scheduling policy.
void RecoveryGo(Task fn);

// Runs the calling thread with the normal policy while it lives, then as before. A batch-scheduled
// thread does not preempt: one that starts a thread or a program would wait milliseconds for the
// new one to run, or to be woken again by it, and a new thread would be born batch-scheduled.
class NormalSchedulingScope {
public:
    NormalSchedulingScope();
    ~NormalSchedulingScope();
    NormalSchedulingScope(const NormalSchedulingScope&) = delete;
    NormalSchedulingScope& operator=(const NormalSchedulingScope&) = delete;

private:
    bool was_batch_ = false;
};

// Starts fn(args...) on a new thread that runs with the normal policy whatever the starting
// thread runs with. Every thread the console starts goes through here (the pool's own workers
// aside): a bare std::thread started on a worker would stay batch-scheduled.
template <class F, class... A>
std::thread StartThread(F&& fn, A&&... args) {
    const NormalSchedulingScope normal;  // the new thread is born with the normal policy
    return std::thread([fn = std::forward<F>(fn), args = std::make_tuple(std::forward<A>(args)...)]() mutable {
        std::apply(std::move(fn), std::move(args));
    });
}

class RecoveryGoroutine {
public:
    explicit RecoveryGoroutine(Task handler) : handler_(std::move(handler)) {}
    RecoveryGoroutine& Defer(Task cb) {
        defer_ = std::move(cb);
        return *this;
    }
    // Starts the task; after a failure the panic handler runs, then (always) the defer handler.
    void Run(Task panic_handler = {});

private:
    Task handler_;
    Task defer_;
};

// A group of protected tasks with an optional limit on how many run at once.
class RecoveryGoroutineGroup {
public:
    explicit RecoveryGoroutineGroup(int limit = 0);
    ~RecoveryGoroutineGroup();
    RecoveryGoroutineGroup(const RecoveryGoroutineGroup&) = delete;
    RecoveryGoroutineGroup& operator=(const RecoveryGoroutineGroup&) = delete;

    // Gives the group n slots unless it has some already.
    RecoveryGoroutineGroup& Concurrent(int n);
    // Queues a task; nothing starts.
    RecoveryGoroutineGroup& Add(Task fn);
    // Starts the queued tasks (each waits for a slot), then waits for every counted task.
    void Run(Task panic_handler = {});
    // Takes a slot (waiting when none is free) and starts fn at once.
    void Immediate(Task fn);
    void Wait();
    // Fires once every counted task has finished.
    std::shared_future<void> Done();

private:
    struct State;
    void Start(Task fn);
    std::shared_ptr<State> state_;
    std::vector<Task> queued_;
};

// A scheduler job that calls fn and logs (never rethrows) a failure.
Task WrapHandler(Task fn);

}  // namespace pl::core
