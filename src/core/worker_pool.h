#pragma once
// Threads that run request handlers for the HTTPS server: one per task in flight, kept a while
// when idle, and at most `max` at once (further tasks wait in the queue). With `max_extra`, a
// watcher makes one more worker (up to max + max_extra) whenever tasks wait while every worker
// has been busy for a few milliseconds without finishing one: slow tasks (engine calls, long
// waits) then cannot starve the quick ones, while quick tasks alone never grow the pool past
// `max`. Extra workers end soon after they run out of work. A worker that runs out of work
// looks for more for a few microseconds before it sleeps: under load the next request is
// usually there by then, and handing it over costs no wake-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pl::core::internal {

class WorkerPool {
public:
    explicit WorkerPool(size_t max, std::chrono::seconds idle_exit = std::chrono::seconds(60),
                        size_t max_extra = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; a worker takes it at once unless `max` tasks are running. A task that
    // throws is logged.
    void Submit(std::function<void()> fn);
    // Returns once no task is queued or running.
    void WaitIdle();
    // Runs what is queued, then ends every worker.
    void Stop();
    // Workers alive now.
    size_t Threads() const;

private:
    struct State;
    static void Loop(std::shared_ptr<State> st);
    static void Watch(std::shared_ptr<State> st);
    static void Spawn(const std::shared_ptr<State>& st);
    std::shared_ptr<State> state_;
};

// Cores this process may run on (its CPU affinity); at least 1.
int UsableCores();

}  // namespace pl::core::internal
