#include "public/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace pl::pub {
namespace {

std::mutex g_mu;
ResolveFn g_fn;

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
    if (!fn) fn = SystemLookup;
    // The system call has no time limit of its own: it runs on a thread that may outlive us.
    auto task = std::make_shared<std::packaged_task<Result<std::vector<std::string>>()>>([fn, host] { return fn(host); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return Err("lookup " + host + ": i/o timeout");
    return result.get();
}

void SetResolver(ResolveFn fn) {
    std::lock_guard lk(g_mu);
    g_fn = std::move(fn);
}

}  // namespace pl::pub
