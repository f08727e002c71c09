/*
 * Runs repeating jobs and one-off delayed tasks against clock::Now, and offers sleeps on the same
 * clock. Scheduler::Loop works through jobs_ under mu_, while DelayedLoop serves the queue of
 * delayed tasks under g_sleep_mu, which it shares with the sleepers. Both loops only hand due work
 * to core::RecoveryGo and go back to waiting. The two meet in AddTaskInterval and
 * AddTaskDayAtTime: given a delay, these queue a one-off task that registers the job later. Jobs
 * may be added before StartSchedulerAsync, but none runs until it has been called.
 */
#include "public/scheduler.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/tasks.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

// Re-read the clock at least this often, so a moved wall clock is noticed.
constexpr auto kMaxRealWait = 1s;

// Never destroyed: delayed tasks may still sleep on them while the process exits, and
// destroying a condition variable with waiters blocks the exit until they are done.
std::mutex& g_sleep_mu = *new std::mutex();
// Sleepers and DelayedLoop wait on this together, so it is signalled with notify_all; notify_one
// could wake a sleeper and leave the delayed queue waiting for an outdated deadline.
std::condition_variable& g_sleep_cv = *new std::condition_variable();

std::once_flag g_created;
Scheduler* g_scheduler = nullptr;  // never destroyed: its loop runs until the process ends

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "hh:mm:ss" (or "hh:mm"; one-digit hours accepted) -> hour, minute, second.
bool ParseTimeOfDay(std::string_view t, int& h, int& m, int& s) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    while (true) {
        if (n == 3) return false;
        size_t j = i;
        while (j < t.size() && IsDigit(t[j])) ++j;
        const size_t len = j - i;
        if (len == 0 || len > 2 || (n > 0 && len != 2)) return false;
        parts[n] = (t[i] - '0');
        if (len == 2) parts[n] = parts[n] * 10 + (t[i + 1] - '0');
        ++n;
        if (j == t.size()) break;
        if (t[j] != ':') return false;
        i = j + 1;
    }
    if (n < 2) return false;
    h = parts[0];
    m = parts[1];
    s = parts[2];
    return h < 24 && m < 60 && s < 60;
}

clock::TimePoint FromTimeT(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

// The first moment strictly after `now` at which the local clock shows h:m:s.
clock::TimePoint NextLocal(clock::TimePoint now, int h, int m, int s) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(now));
    std::tm tm{};
    localtime_r(&secs, &tm);
    // At 23:30 a target of 08:00 fails for day 0, already past, and succeeds for day 1. mktime
    // turns a day such as the 32nd into the next month. A moment equal to now does not count, so a
    // job running exactly on time is not planned for the same moment again.
    for (int day = 0; day < 3; ++day) {
        std::tm c = tm;
        c.tm_mday += day;
        c.tm_hour = h;
        c.tm_min = m;
        c.tm_sec = s;
        // -1 makes mktime work out daylight saving for the target day; keeping today's flag would
        // shift the result by the change when the clocks move in between.
        c.tm_isdst = -1;
        const std::time_t t = mktime(&c);
        if (t != static_cast<std::time_t>(-1) && FromTimeT(t) > now) return FromTimeT(t);
    }
    // Reached only if mktime gave no usable time on any of the three days; the job then stays
    // planned instead of stopping.
    return now + 24h;
}

}  // namespace

// ---- Job ----

clock::TimePoint Job::After(clock::TimePoint planned, clock::TimePoint now) const {
    // No times means an interval job. Counting from the planned time keeps the rhythm free of
    // drift: with an interval of 10 s, planned 100 and now 100.4 give 110. With now at 125, 110
    // has already passed, so the next run is at 135. Daily jobs ignore planned and take the
    // nearest of their times after now.
    if (times_.empty()) {
        auto next = planned + std::chrono::duration_cast<clock::TimePoint::duration>(interval_);
        // Runs missed while the process stood still are not made up one by one.
        if (next <= now) next = now + std::chrono::duration_cast<clock::TimePoint::duration>(interval_);
        return next;
    }
    clock::TimePoint best = clock::TimePoint::max();
    for (const auto& t : times_) best = std::min(best, NextLocal(now, t.hour, t.minute, t.second));
    return best;
}

// ---- Scheduler ----

void Scheduler::StartAsync() {
    // Loop takes mu_ first, so the new thread cannot look at the jobs before running_ is set. The
    // check under the same lock keeps a second call from starting a second loop.
    std::lock_guard lk(mu_);
    if (running_) return;
    core::StartThread([this] { Loop(); }).detach();
    running_ = true;
}

bool Scheduler::IsRunning() const {
    std::lock_guard lk(mu_);
    return running_;
}

Result<JobPtr> Scheduler::Add(JobPtr job, clock::TimePoint first) {
    std::lock_guard lk(mu_);
    // A tag names at most one job, and a duplicate is refused, not replaced. To change a job,
    // remove its tag first.
    for (const auto& j : jobs_)
        if (j->tag_ == job->tag_) return Err("tag \"" + job->tag_ + "\" is already in use");
    job->SetNext(first);
    jobs_.push_back(job);
    // The loop may be waiting for a later job; waking it makes it work out its deadline again with
    // the new one.
    cv_.notify_one();
    return job;
}

Result<JobPtr> Scheduler::Every(const std::string& tag, Duration interval, JobFunc fn) {
    // With an interval of zero, After would return now itself, so each pass of Loop would find the
    // job due again.
    if (interval <= Duration::zero()) return Err("interval must be greater than 0");
    if (!fn) return Err("job function is empty");
    JobPtr job(new Job(tag, std::move(fn)));
    job->interval_ = interval;
    // First run at once on a running scheduler; otherwise as soon as it starts.
    return Add(std::move(job), clock::Now());
}

Result<JobPtr> Scheduler::DailyAt(const std::string& tag, std::string_view times, JobFunc fn) {
    if (!fn) return Err("job function is empty");
    JobPtr job(new Job(tag, std::move(fn)));
    size_t i = 0;
    // "<=" makes the part after the last ";" count even when empty, so an empty text or a trailing
    // ";" is an error, and times_ has at least one entry when After is called. "08:30;20:00:05" is
    // cut at 5 and 14, and then i = 15 ends the loop.
    while (i <= times.size()) {
        size_t j = times.find(';', i);
        if (j == std::string_view::npos) j = times.size();
        const std::string_view part = common::TrimSpaceView(times.substr(i, j - i));
        int h = 0, m = 0, s = 0;
        if (!ParseTimeOfDay(part, h, m, s)) return Err("invalid time of day \"" + std::string(part) + "\"");
        job->times_.push_back({h, m, s});
        i = j + 1;
    }
    const auto now = clock::Now();
    return Add(job, job->After(now, now));
}

void Scheduler::RemoveByTag(std::string_view tag) {
    std::lock_guard lk(mu_);
    // Removing a job does not stop a run in progress, and a job that Loop has already picked as
    // due is still started once, as Loop holds its own pointer to it.
    std::erase_if(jobs_, [&](const JobPtr& j) { return j->tag_ == tag; });
}

bool Scheduler::HasTag(std::string_view tag) const {
    std::lock_guard lk(mu_);
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const JobPtr& j) { return j->tag_ == tag; });
}

std::vector<std::string> Scheduler::Tags() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(jobs_.size());
    for (const auto& j : jobs_) out.push_back(j->tag_);
    return out;
}

// Blocks until the loop has started every job that was due. The ticket matters with several
// callers: each waits until the acknowledged number reaches its own. Without a running loop nobody
// would acknowledge, hence the early return.
void Scheduler::Wake() {
    std::unique_lock lk(mu_);
    if (!running_) return;
    const uint64_t ticket = ++kick_seq_;
    cv_.notify_one();
    ack_cv_.wait(lk, [&] { return kick_ack_ >= ticket; });
}

void Scheduler::Loop() {
    for (;;) {
        try {
            std::vector<JobPtr> due;
            {
                // The lock is held from the look at the jobs until wait_for releases it, so a job
                // added or a wake requested in between cannot be missed.
                std::unique_lock lk(mu_);
                const auto now = clock::Now();
                auto wake_at = now + kMaxRealWait;
                for (const auto& j : jobs_) {
                    const auto next = j->NextRun();
                    if (next <= now) {
                        due.push_back(j);
                        // The next time is set before the run starts and does not wait for its
                        // end, so Loop itself does not keep a slow job from overlapping its next
                        // run.
                        j->SetNext(j->After(next, now));
                    }
                    wake_at = std::min(wake_at, j->NextRun());
                }
                // Acknowledged only in a pass that finds nothing due: a pass with due jobs starts
                // them first, and the following one answers. Wake therefore returns after those
                // jobs were handed over, though not after they finished.
                if (kick_ack_ != kick_seq_ && due.empty()) {
                    kick_ack_ = kick_seq_;
                    ack_cv_.notify_all();
                }
                if (due.empty()) {
                    cv_.wait_for(lk, wake_at - now);
                    continue;
                }
            }
            // Each run is a task of its own; a slow run never holds up the others.
            for (const auto& j : due) {
                // Counts runs started, not runs completed.
                j->runs_.fetch_add(1);
                core::RecoveryGo(j->fn_);
            }
        } catch (...) {
            // Logging can throw as well, and an exception that left Loop would end all scheduling.
            // The short sleep afterwards keeps a repeating failure from spinning.
            try {
                logging::Error("scheduler:", CurrentPanicTrace());
            } catch (...) {
            }
            std::this_thread::sleep_for(50ms);
        }
    }
}

// ---- package functions ----

void InitScheduler() {
    std::call_once(g_created, [] { g_scheduler = new Scheduler; });
}

Scheduler& GetScheduler() {
    InitScheduler();
    return *g_scheduler;
}

void StartSchedulerAsync() { GetScheduler().StartAsync(); }

void SleepOnClock(Duration d) {
    if (d <= Duration::zero()) return;
    SleepUntilClock(clock::Now() + std::chrono::duration_cast<clock::TimePoint::duration>(d));
}

// Works from a fixed deadline and checks the clock again after each wake, so early or spurious
// wakes neither shorten nor lengthen the sleep. Waiting in slices of at most kMaxRealWait lets it
// notice when the clock is moved past the deadline.
void SleepUntilClock(clock::TimePoint deadline) {
    std::unique_lock lk(g_sleep_mu);
    for (;;) {
        const auto left = deadline - clock::Now();
        if (left <= clock::TimePoint::duration::zero()) return;
        g_sleep_cv.wait_for(lk, std::min<clock::TimePoint::duration>(left, kMaxRealWait));
    }
}

namespace {

// Tasks waiting for their time, in the order due. One thread waits for all of them and starts
// each on a task of its own when due: a delayed task holds no thread while it waits (a login
// adds one, so a thread each would pile up by the thousand).
struct DelayedTask {
    JobFunc fn;
    std::string key;  // empty: not keyed
};
// Each iterator in keyed points at a waiting entry of due, so an entry with a key must leave both
// together. Multimap iterators stay valid while other entries come and go, which is what makes
// storing them possible.
struct DelayedTasks {
    using Queue = std::multimap<clock::TimePoint, DelayedTask>;
    Queue due;                                   // guarded by g_sleep_mu
    std::map<std::string, Queue::iterator> keyed;  // the waiting task of each key
    // Set with the first task and not cleared again, since DelayedLoop does not return.
    bool waiter = false;
};

DelayedTasks& Delayed() {
    static auto* d = new DelayedTasks;  // never destroyed: the waiter may run while the process exits
    return *d;
}

void DelayedLoop() {
    auto& d = Delayed();
    std::unique_lock lk(g_sleep_mu);
    for (;;) {
        if (d.due.empty()) {
            g_sleep_cv.wait(lk);
            continue;
        }
        const auto now = clock::Now();
        auto first = d.due.begin();
        if (first->first <= now) {
            JobFunc fn = std::move(first->second.fn);
            // The key must go before the queue entry, because the key text lives inside that
            // entry. Once it is gone, the same key can be queued again even while this task is
            // still running.
            if (!first->second.key.empty()) d.keyed.erase(first->second.key);
            d.due.erase(first);
            // The task is started without the lock, so sleepers and callers of Delay are not held
            // up meanwhile. The queue may change during that time, which is why the loop looks up
            // the first entry afresh.
            lk.unlock();
            core::RecoveryGo([fn = std::move(fn)] { fn(); });
            lk.lock();
            continue;
        }
        g_sleep_cv.wait_for(lk, std::min<clock::TimePoint::duration>(first->first - now, kMaxRealWait));
    }
}

// Queues fn, under the key when one is given (see AddTaskOnceKeyed).
void Delay(JobFunc fn, Duration delay, std::string key) {
    // The delay counts from this call, not from when the task gets to run.
    const auto due = clock::Now() + std::chrono::duration_cast<clock::TimePoint::duration>(std::max(delay, Duration::zero()));
    auto& d = Delayed();
    {
        std::lock_guard lk(g_sleep_mu);
        if (!key.empty()) {
            if (auto k = d.keyed.find(key); k != d.keyed.end()) {
                // The function already waiting is kept in both cases and the new one is dropped;
                // only the time can change, and only to an earlier one. Waiting for 10, a call for
                // 4 moves the task to 4; waiting for 4, a call for 10 does nothing.
                if (k->second->first <= due) return;
                // Taking the node out allows its time to change without copying the task; the
                // stored iterator is then set to its new place.
                auto node = d.due.extract(k->second);  // sooner: the waiting task moves up
                node.key() = due;
                k->second = d.due.insert(std::move(node));
                g_sleep_cv.notify_all();
                return;
            }
        }
        // The entry keeps its own copy of the key, so DelayedLoop can find the index entry from
        // it. Tasks due at the same moment stay in the order they were queued.
        auto it = d.due.emplace(due, DelayedTask{std::move(fn), key});
        if (!key.empty()) d.keyed.emplace(std::move(key), it);
        if (!d.waiter) {
            d.waiter = true;
            core::StartThread(DelayedLoop).detach();
        }
    }
    g_sleep_cv.notify_all();
}

}  // namespace

Err AddTaskOnce(JobFunc fn, Duration delay) {
    // An empty function is ignored and still reported as success.
    if (fn) Delay(std::move(fn), delay, {});
    return {};
}

Err AddTaskOnceKeyed(const std::string& key, JobFunc fn, Duration delay) {
    if (fn) Delay(std::move(fn), delay, key);
    return {};
}

Result<JobPtr> AddTaskInterval(const std::string& tag, Duration interval, JobFunc fn, Duration delay) {
    auto job = core::WrapHandler(std::move(fn));
    if (delay <= Duration::zero()) {
        auto r = GetScheduler().Every(tag, interval, std::move(job));
        if (!r.ok()) {
            logging::Error("Failed to add task2: ", "任务->", tag, r.err());
            return r.err();
        }
        return r;
    }
    // Until the delay has passed the tag is not registered, so CheckTaskByTag does not find it.
    // The caller gets an empty JobPtr as success, and a later failure, such as a tag already in
    // use, appears only in the log.
    AddTaskOnce(
        [tag, interval, delay, job = std::move(job)] {
            logging::Debug("Add Task ", tag);
            auto r = GetScheduler().Every(tag, interval, job);
            if (!r.ok())
                logging::Error("Failed to add task: ", "任务->", tag, r.err(), FormatDuration(interval),
                               FormatDuration(delay));
        },
        delay);
    return JobPtr{};
}

Result<JobPtr> AddTaskDayAtTime(const std::string& tag, const std::string& time_of_day, JobFunc fn, Duration delay) {
    auto job = core::WrapHandler(std::move(fn));
    if (delay <= Duration::zero()) {
        auto r = GetScheduler().DailyAt(tag, time_of_day, std::move(job));
        if (!r.ok()) {
            logging::Error("Failed to add task2: ", "任务->", tag, r.err());
            return r.err();
        }
        return r;
    }
    AddTaskOnce(
        [tag, time_of_day, job = std::move(job)] {
            auto r = GetScheduler().DailyAt(tag, time_of_day, job);
            if (!r.ok()) logging::Error("Failed to add task: ", "任务->", tag, r.err());
        },
        delay);
    return JobPtr{};
}

bool CheckTaskByTag(std::string_view tag) { return GetScheduler().HasTag(tag); }

void RemoveTaskByTag(std::string_view tag) { GetScheduler().RemoveByTag(tag); }

std::vector<std::string> GetAllTask() { return GetScheduler().Tags(); }

// Builds the text from the smallest unit up: 90 minutes gives "0s", then "30m0s", then "1h30m0s".
// Below one second a single unit is used, so 1050 ns becomes "1.05µs".
std::string FormatDuration(Duration d) {
    if (d == Duration::zero()) return "0s";
    const bool neg = d < Duration::zero();
    // Negating as unsigned also works for the most negative count, whose positive value does not
    // fit the signed type.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
    auto frac = [](uint64_t v, uint64_t unit) {
        std::string s = std::to_string(v / unit);
        uint64_t rest = v % unit;
        if (rest) {
            // Adding unit before printing keeps leading zeros: rest 50 of 1000 prints as "1050",
            // and dropping the first digit leaves "050", trimmed to "05".
            std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            s += "." + digits;
        }
        return s;
    };
    std::string out;
    if (u < 1000000000ULL) {
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = frac(u, 1000ULL) + "µs";
        else out = frac(u, 1000000ULL) + "ms";
    } else {
        const uint64_t minute = 60ULL * 1000000000ULL;
        out = frac(u % minute, 1000000000ULL) + "s";
        u /= minute;
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

namespace testing {

void Wake() {
    {
        // Taking the mutex ensures a sleeper is either already waiting or has yet to read the
        // clock, so the signal cannot fall between its check and its wait. Only the scheduler's
        // jobs are waited for afterwards, not the sleepers or delayed tasks.
        std::lock_guard lk(g_sleep_mu);
        g_sleep_cv.notify_all();
    }
    GetScheduler().Wake();
}

bool KeyedTaskWaits(const std::string& key) {
    std::lock_guard lk(g_sleep_mu);
    return Delayed().keyed.count(key) > 0;
}

}  // namespace testing

}  // namespace pl::pub
