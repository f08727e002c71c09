/*
 * Gives the time in several units, all taken from Now(), so a replaced clock shows in each of
 * them.
 */
#include "core/common/clock.h"

#include <atomic>
#include <mutex>

namespace pl::clock {
namespace {
std::atomic<bool> g_overridden{false};
std::mutex g_mu;
std::function<TimePoint()> g_now;
}  // namespace

TimePoint Now() {
    // The flag spares normal runs the mutex; g_now is looked at again under the lock since it may
    // have been cleared in between.
    if (g_overridden.load(std::memory_order_acquire)) {
        std::lock_guard lk(g_mu);
        // Runs with g_mu held: a replacement that calls back into this clock would block itself.
        if (g_now) return g_now();
    }
    return std::chrono::system_clock::now();
}

int64_t Unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}
int64_t UnixMilli() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}
int64_t UnixNano() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

void SetNowForTest(std::function<TimePoint()> now) {
    std::lock_guard lk(g_mu);
    g_now = std::move(now);
    g_overridden.store(static_cast<bool>(g_now), std::memory_order_release);
}

}  // namespace pl::clock
