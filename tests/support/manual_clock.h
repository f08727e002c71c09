#pragma once
// A program clock that only moves when the test moves it. Install it before the code under
// test starts its threads; it stays installed until it goes out of scope.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

#include "core/common/clock.h"
#include "support/wait_until.h"

namespace pl::testing {

class ManualClock {
public:
    explicit ManualClock(clock::TimePoint start) : ns_(start.time_since_epoch().count()) {
        clock::SetNowForTest([this] { return Now(); });
    }
    // Starts at the given unix second plus a fraction.
    static clock::TimePoint At(int64_t unix_seconds, std::chrono::milliseconds frac = {}) {
        return clock::TimePoint(std::chrono::seconds(unix_seconds)) + frac;
    }
    ~ManualClock() { clock::SetNowForTest(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    clock::TimePoint Now() const { return clock::TimePoint(clock::TimePoint::duration(ns_.load())); }
    void Advance(clock::TimePoint::duration d) { ns_.fetch_add(d.count()); }
    void Set(clock::TimePoint t) { ns_.store(t.time_since_epoch().count()); }

private:
    std::atomic<clock::TimePoint::duration::rep> ns_;
};

// A local date and time (the process's time zone) as a unix second.
inline int64_t LocalUnix(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}
// The same as a program-clock instant.
inline clock::TimePoint LocalTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return ManualClock::At(LocalUnix(y, mo, d, h, mi, s));
}

}  // namespace pl::testing
