#include "public/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tasks.h"

namespace pl::pub {
namespace {

std::mutex g_mu;
ResolveFn g_fn;

// The threads of look-ups, kept until they end: one that outlived its caller's limit may still be
// inside a replaced resolver (whose captures its owner frees after putting the resolver back) or
// inside the C library while the process exits. SetResolver waits for those running a replaced
// function; exit joins them all.
class Flights {
public:
    void JoinAll() {
        std::list<Flight> all;
        {
            std::lock_guard lk(mu_);
            all.swap(flights_);
        }
        for (auto& f : all) f.thread.join();
    }

    void Start(bool custom, std::function<void()> body) {
        std::lock_guard lk(mu_);
        ReapLocked();
        if (custom) ++custom_running_;
        auto& f = flights_.emplace_back();
        f.thread = core::StartThread([this, &f, custom, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // drops the resolver's copy before anyone is told
            std::lock_guard lk(mu_);
            f.done = true;
            if (custom) --custom_running_;
            cv_.notify_all();
        });
    }

    // Waits until no look-up runs a function of a test or caller that is being replaced.
    void WaitCustom() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return custom_running_ == 0; });
        ReapLocked();
    }

private:
    struct Flight {
        std::thread thread;
        bool done = false;
    };
    void ReapLocked() {
        for (auto it = flights_.begin(); it != flights_.end();) {
            if (it->done) {
                it->thread.join();  // already past its last touch of this object
                it = flights_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Flight> flights_;
    int custom_running_ = 0;
};

// Never destroyed, so a look-up that starts while the process exits finds it whole; exit joins
// the look-ups running at that moment.
Flights& InFlight() {
    static Flights* flights = [] {
        auto* f = new Flights;
        std::atexit([] { InFlight().JoinAll(); });
        return f;
    }();
    return *flights;
}

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Err("lookup " + host + ": " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (inet_ntop(a->ai_family, src, buf, sizeof buf)) {
            std::string ip = buf;
            bool seen = false;
            for (const auto& o : out) seen = seen || o == ip;
            if (!seen) out.push_back(ip);
        }
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const std::string& host, std::chrono::milliseconds limit) {
    ResolveFn fn;
    {
        std::lock_guard lk(g_mu);
        fn = g_fn;
    }
    const bool custom = static_cast<bool>(fn);
    if (!custom) fn = SystemLookup;
    // The system call has no time limit of its own: it runs on a thread that may outlive us.
    auto task = std::make_shared<std::packaged_task<Result<std::vector<std::string>>()>>(
        [fn = std::move(fn), host] { return fn(host); });
    auto result = task->get_future();
    InFlight().Start(custom, [task] { (*task)(); });
    if (result.wait_for(limit) != std::future_status::ready) return Err("lookup " + host + ": i/o timeout");
    return result.get();
}

// Returns once no look-up runs the replaced function any more, so its captures may be freed.
void SetResolver(ResolveFn fn) {
    {
        std::lock_guard lk(g_mu);
        g_fn = std::move(fn);
    }
    InFlight().WaitCustom();
}

}  // namespace pl::pub
