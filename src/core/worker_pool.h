#pragma once
// Threads that run request handlers for the HTTPS server: one per request in flight, kept a
// while when idle, and at most `max` at once (further tasks wait in the queue). A worker that
// runs out of work looks for more for a few microseconds before it sleeps: under load the next
// request is usually there by then, and handing it over costs no wake-up.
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
    explicit WorkerPool(size_t max, std::chrono::seconds idle_exit = std::chrono::seconds(60));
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
    std::shared_ptr<State> state_;
};

}  // namespace pl::core::internal
