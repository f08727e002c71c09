#pragma once
// A process control that records what the console asked of its process and host instead of
// doing it: restarts, clock settings, firewall lines and script hand-overs, one line each.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "public/process_control.h"

namespace pl::testing {

class RecordingProcess : public pub::ProcessControl {
public:
    void RestartSelf() override { Add("restart"); }
    Err SetClock(int64_t unix_seconds) override {
        Add("clock " + std::to_string(unix_seconds));
        return clock_error;
    }
    Err AllowPort(const std::string& port) override {
        Add("allow " + port);
        return {};
    }
    Err DeletePort(const std::string& port) override {
        Add("delete " + port);
        return {};
    }
    void HandOverToScript(const std::string& script, const std::string& action, const std::string& log_file) override {
        Add("script " + script + " " + action + " >> " + log_file);
    }

    std::vector<std::string> Calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Waits up to the limit for at least n calls; gives the calls.
    std::vector<std::string> WaitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
        return calls_;
    }

    Err clock_error;  // what SetClock answers

    // Installs a fresh recorder as the process control.
    static std::shared_ptr<RecordingProcess> Install() {
        auto p = std::make_shared<RecordingProcess>();
        pub::SetProcessControl(p);
        return p;
    }

private:
    void Add(std::string line) {
        {
            std::lock_guard lk(mu_);
            calls_.push_back(std::move(line));
        }
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

}  // namespace pl::testing
