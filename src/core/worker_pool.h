#pragma once
// Threads that run request handlers for the HTTPS server: one per task in flight, kept a while
// when idle, and at most `max` at once (further tasks wait in the queue). With `max_extra`, a
// watcher makes one more worker (up to max + max_extra) when tasks wait because workers are
// blocked: every worker busy, none finishing a task for a few milliseconds, some of them off
// the CPU (waiting on a database, a command, a lock) and fewer than the cores on it. Workers
// busy on the CPU never grow the pool: more threads would only share the same cores. Extra
// workers end soon after they run out of work. The worker that went idle last is woken first,
// and one idle worker looks for new work for a few microseconds before it sleeps: under load
// the next task is usually there by then, and handing it over costs no wake-up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace pl::core::internal {

class WorkerPool {
public:
    // max_extra by the cores the process may run on (kExtraPerCore each). A blocked worker costs
    // its stack, not CPU: enough of them that quick requests are answered while some hundreds of
    // slow ones wait even on two cores, and still a bound on the threads.
    static constexpr size_t kExtraByCores = std::numeric_limits<size_t>::max();
    static constexpr size_t kExtraPerCore = 256;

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
    // Stalls the watcher has judged (tasks waiting, no task finished in its look).
    uint64_t StallsJudged() const;

private:
    struct State;
    struct Worker;
    static void Loop(std::shared_ptr<State> st);
    static void Watch(std::shared_ptr<State> st);
    static void Spawn(const std::shared_ptr<State>& st);
    std::shared_ptr<State> state_;
};

// Cores this process may run on (its CPU affinity); at least 1.
int UsableCores();

}  // namespace pl::core::internal
