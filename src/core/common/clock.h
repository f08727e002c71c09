#pragma once
// Wall clock of the whole program; tests replace it to step through lifetimes and days.
#include <chrono>
#include <cstdint>
#include <functional>

namespace pl::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();
int64_t Unix();       // whole seconds since 1970-01-01 UTC
int64_t UnixMilli();  // milliseconds
int64_t UnixNano();

// Replaces the clock (nullptr restores the system clock). Set before starting threads.
void SetNowForTest(std::function<TimePoint()> now);

}  // namespace pl::clock
