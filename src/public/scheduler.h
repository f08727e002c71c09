#pragma once
// The console's one job scheduler: tagged interval jobs (first run as soon as the job is on a
// running scheduler, then every interval) and tagged daily jobs at local times of day. Tags are
// unique; every run is a panic-safe task of its own, and runs of one job may overlap.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/error.h"

namespace pl::pub {

using Duration = std::chrono::nanoseconds;
using JobFunc = std::function<void()>;

class Job {
public:
    const std::string& Tag() const { return tag_; }
    // Next planned run on the program clock.
    clock::TimePoint NextRun() const { return clock::TimePoint(clock::TimePoint::duration(next_.load())); }
    uint64_t RunCount() const { return runs_.load(); }

private:
    friend class Scheduler;
    struct TimeOfDay {
        int hour, minute, second;
    };
    Job(std::string tag, JobFunc fn) : tag_(std::move(tag)), fn_(std::move(fn)) {}
    // The next run after a run planned for `planned` and started at `now`.
    clock::TimePoint After(clock::TimePoint planned, clock::TimePoint now) const;
    void SetNext(clock::TimePoint t) { next_.store(t.time_since_epoch().count()); }

    std::string tag_;
    JobFunc fn_;
    Duration interval_{0};           // interval jobs
    std::vector<TimeOfDay> times_;   // daily jobs
    std::atomic<clock::TimePoint::duration::rep> next_{0};
    std::atomic<uint64_t> runs_{0};
};
using JobPtr = std::shared_ptr<Job>;

class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the loop on a task of its own unless it runs already.
    void StartAsync();
    bool IsRunning() const;

    // Registers a job; an error when the tag is in use or the schedule is invalid.
    Result<JobPtr> Every(const std::string& tag, Duration interval, JobFunc fn);
    // times: "hh:mm:ss" local times, several separated by ";".
    Result<JobPtr> DailyAt(const std::string& tag, std::string_view times, JobFunc fn);

    void RemoveByTag(std::string_view tag);
    bool HasTag(std::string_view tag) const;
    std::vector<std::string> Tags() const;

    // Makes the loop look at the clock now and returns once it has (tests move the clock).
    void Wake();

private:
    Result<JobPtr> Add(JobPtr job, clock::TimePoint first);
    void Loop();

    mutable std::mutex mu_;
    std::condition_variable cv_;       // the loop waits here
    std::condition_variable ack_cv_;   // Wake waits here
    std::vector<JobPtr> jobs_;
    bool running_ = false;
    uint64_t kick_seq_ = 0, kick_ack_ = 0;
};

// Creates the process's scheduler (not started). Later calls do nothing.
void InitScheduler();
Scheduler& GetScheduler();

void StartSchedulerAsync();

// Delay 0: registers at once and gives the job or the error (logged). Delay > 0: gives no job
// and no error at once; a background task registers the job after the delay and logs a refusal.
Result<JobPtr> AddTaskInterval(const std::string& tag, Duration interval, JobFunc fn, Duration delay);
Result<JobPtr> AddTaskDayAtTime(const std::string& tag, const std::string& time_of_day, JobFunc fn, Duration delay);
// Runs fn once on a panic-safe task after the delay; always no error; an empty fn does nothing.
Err AddTaskOnce(JobFunc fn, Duration delay);
// AddTaskOnce with at most one waiting task per key: while the key's task waits, a new call
// only moves its time sooner (never later) and keeps the waiting function. The key is free
// again once its task starts. An empty key is no key.
Err AddTaskOnceKeyed(const std::string& key, JobFunc fn, Duration delay);
bool CheckTaskByTag(std::string_view tag);
// Removes every job with the tag; an unknown tag is no error.
void RemoveTaskByTag(std::string_view tag);
std::vector<std::string> GetAllTask();

// Waits for d on the program clock (a test clock is followed through testing::Wake).
void SleepOnClock(Duration d);
void SleepUntilClock(clock::TimePoint deadline);

// Duration text: "1m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

namespace testing {
// After moving the clock: the scheduler loop and delayed tasks look at it again.
void Wake();
// Whether a task added under the key waits (a running one no longer does).
bool KeyedTaskWaits(const std::string& key);
}  // namespace testing

}  // namespace pl::pub
