#include "public/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pl::pub {
namespace {

std::mutex g_mu;
HostResolver g_resolver;

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
        return Err("lookup " + host + ": " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        const void* src = nullptr;
        if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (src && inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

// The system resolver has no time limit of its own: the look-up runs on a thread that may
// outlive the caller, sharing only this state.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result{std::vector<std::string>{}};
};

}  // namespace

Result<std::vector<std::string>> LookupHost(const std::string& host, std::chrono::milliseconds limit) {
    HostResolver fake;
    {
        std::lock_guard lk(g_mu);
        fake = g_resolver;
    }
    if (fake) return fake(host);

    auto pending = std::make_shared<Pending>();
    std::thread([pending, host] {
        auto r = SystemLookup(host);
        std::lock_guard lk(pending->mu);
        pending->result = std::move(r);
        pending->done = true;
        pending->cv.notify_all();
    }).detach();
    std::unique_lock lk(pending->mu);
    if (!pending->cv.wait_for(lk, limit, [&] { return pending->done; }))
        return Err("lookup " + host + ": no answer within " + std::to_string(limit.count()) + " ms");
    return pending->result;
}

void SetHostResolver(HostResolver resolver) {
    std::lock_guard lk(g_mu);
    g_resolver = std::move(resolver);
}

}  // namespace pl::pub
