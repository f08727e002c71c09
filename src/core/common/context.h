#pragma once
// A cancellation signal with an optional deadline, handed to work that must stop when its
// caller gives up (outgoing requests, retry loops). Copies share one state; a context made
// from a parent ends when the parent ends.
#include <chrono>
#include <memory>
#include <optional>

#include "core/common/error.h"

namespace pl {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // The background context: never ends.
    Context();

    static Context WithCancel(const Context& parent = Context());
    static Context WithDeadline(Clock::time_point deadline, const Context& parent = Context());
    static Context WithTimeout(Clock::duration timeout, const Context& parent = Context());

    // Ends the context (and those made from it) with "context canceled".
    void Cancel() const;
    bool Done() const;
    // Empty while running; "context canceled" or "context deadline exceeded" once ended.
    Err Error() const;
    std::optional<Clock::time_point> Deadline() const;
    // Waits up to `d`; true when the context ended meanwhile (or had ended).
    bool WaitFor(Clock::duration d) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace pl
