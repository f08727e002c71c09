#pragma once
// Polls a condition until it holds or the limit passes (for work finished on other threads or
// in other processes); gives the last answer.
#include <chrono>
#include <functional>
#include <thread>

namespace pl::testing {

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pl::testing
