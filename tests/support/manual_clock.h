#pragma once
// A program clock that only moves when the test moves it. Install it before the code under
// test starts its threads; it stays installed for the rest of the test process.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/common/clock.h"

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

// Polls pred until it holds or the limit passes (for work finished on other threads).
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace pl::testing
