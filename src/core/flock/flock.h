#pragma once
// One advisory, exclusive, non-blocking lock on a file shared between processes (flock(2)),
// and a loop that keeps trying until a deadline.
#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>

#include "core/common/error.h"

namespace pl {
class Context;
}

namespace pl::flock {

class Flock {
public:
    explicit Flock(std::string path) : path_(std::move(path)) {}
    ~Flock();
    Flock(const Flock&) = delete;
    Flock& operator=(const Flock&) = delete;

    const std::string& Path() const { return path_; }

    // One attempt without waiting: (true) when held, (false) when another holder has it, an error
    // when the file cannot be opened or locked. A missing file is created (0600).
    Result<bool> TryLock();
    // Releases a held lock and closes the file (which stays on disk). Nothing held: no error.
    Err Unlock();
    bool Locked() const;

private:
    std::string path_;
    mutable std::shared_mutex m_;
    int fd_ = -1;
    bool l_ = false;  // exclusive lock held
    bool r_ = false;  // shared lock held (never taken here; counted as held)
};

using Attempt = std::function<Result<bool>()>;

// Repeats the attempt every `retry_delay` until it gives true or an error, or the context ends:
// then (false, the context's error, e.g. "context deadline exceeded"). Never false without an error.
Result<bool> TryCtx(const Context& ctx, const Attempt& attempt, std::chrono::milliseconds retry_delay);

}  // namespace pl::flock
