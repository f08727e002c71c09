/*
 * Keeps each context's end reason, deadline and children in one shared state guarded by a mutex.
 * No timer runs: a passed deadline takes effect when somebody asks through Check or a wait runs
 * out. An end is recorded once and then handed down to the children, each of which wakes its own
 * waiters. Locks of parent and child are not held together on that way down.
 */
#include "core/common/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pl {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    // Points at one of the constant texts, so nobody has to free it.
    const char* err = nullptr;  // set once the context ended
    std::optional<Clock::time_point> deadline;
    // Weak, so a parent does not keep finished children alive.
    std::vector<std::weak_ptr<State>> children;

    // Marks the end (first reason wins) and passes it on to the children.
    void End(const char* why) {
        // The children are moved out under the lock and ended after it is released, so each of
        // them locks just its own mutex.
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (err) return;
            err = why;
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& w : kids)
            if (auto k = w.lock()) k->End(why);
    }

    // Ends the context when its deadline has passed; true when ended.
    bool Check() {
        {
            std::lock_guard lock(mu);
            if (err) return true;
            if (!deadline || Clock::now() < *deadline) return false;
        }
        // Outside the block above, because End locks mu itself and the mutex is not recursive.
        End(kDeadlineExceeded);
        return true;
    }
};

Context::Context() = default;

Context Context::WithCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    if (parent.state_) {
        auto& p = *parent.state_;
        // Turns a deadline of the parent that has already passed into an end, so the child starts
        // out ended for the same reason.
        p.Check();
        const char* ended = nullptr;
        {
            std::lock_guard lock(p.mu);
            s->deadline = p.deadline;
            // Reading err and adding the child happen under one lock: a parent ending now either
            // finds the child in its list or is seen here as ended.
            if (p.err) ended = p.err;
            else {
                // Without this a long-lived parent would gather one dead entry per child it ever
                // had.
                std::erase_if(p.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
                p.children.push_back(s);
            }
        }
        if (ended) s->End(ended);
    }
    return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline, const Context& parent) {
    Context c = WithCancel(parent);
    {
        std::lock_guard lock(c.state_->mu);
        // A deadline can only be brought forward: a child given 10 s under a parent with 3 s left
        // keeps the 3 s.
        if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
    }
    c.state_->Check();
    return c;
}

Context Context::WithTimeout(Clock::duration timeout, const Context& parent) {
    return WithDeadline(Clock::now() + timeout, parent);
}

void Context::Cancel() const {
    if (state_) state_->End(kContextCanceled);
}

bool Context::Done() const { return state_ && state_->Check(); }

Err Context::Error() const {
    if (!state_ || !state_->Check()) return {};
    std::lock_guard lock(state_->mu);
    return Err(state_->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
    if (!state_) {
        std::this_thread::sleep_for(d);  // never ends
        return false;
    }
    auto until = Clock::now() + d;
    {
        std::unique_lock lock(state_->mu);
        // Sleeps no longer than the deadline, as nothing would wake it then.
        if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
        state_->cv.wait_until(lock, until, [&] { return state_->err != nullptr; });
        if (state_->err) return true;
    }
    // Woken by time alone: if it was the deadline that came, this records the end and returns
    // true.
    return state_->Check();
}

}  // namespace pl
