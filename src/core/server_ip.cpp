#include "core/server_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/cache/cache.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/http_types.h"
#include "core/settings.h"
#include "public/checks.h"
#include "public/http.h"

namespace pl::core {
namespace {

constexpr int64_t kAddressLifetime = 86400;
constexpr int kVendorTimeout = 60;

std::string PublicAddress() {
    const std::string url = settings::VendorUrl("/api/getIpAddress");
    if (url.empty()) return {};
    auto r = pub::GetHttpClient(kVendorTimeout).Do("GET", url);
    if (!r.ok()) return {};
    std::string_view body = r->body;
    while (!body.empty() && (body.front() == '[' || body.front() == ']')) body.remove_prefix(1);
    while (!body.empty() && (body.back() == '[' || body.back() == ']')) body.remove_suffix(1);
    return pub::IsIpAddr(body) ? std::string(body) : std::string();
}

// "host:port" or "[v6]:port" of the probe setting.
bool SplitProbe(const std::string& text, std::string& host, int& port) {
    auto split = SplitHostPort(text);
    int64_t n = 0;
    // The range check comes before the narrowing to int here and to uint16_t in
    // LocalAddressTowards. On failure host and port stay untouched.
    if (!split || split->first.empty() || !common::ParseInt64(split->second, n) || n < 1 || n > 65535) return false;
    host = split->first;
    port = static_cast<int>(n);
    return true;
}

}  // namespace

std::string LocalAddressTowards(const std::string& host, int port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // inet_pton takes numeric addresses only, so a host name ends in the empty result without a
    // DNS lookup.
    if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        return {};
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string out;
    // Connecting a datagram socket makes the kernel choose a route and a source address, which
    // getsockname then reads. Without a route it fails and out stays empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
            char buf[INET6_ADDRSTRLEN] = {};
            const void* src = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
            if (inet_ntop(family, src, buf, sizeof buf)) out = buf;
        }
    }
    close(fd);
    return out;
}

std::pair<std::string, std::string> GetServerIp() {
    std::string pub_ip, local_ip;
    auto cached = cache::Get(kServerIpCacheKey);
    // An entry of any other shape counts as a miss, so the get calls below cannot throw on a wrong
    // type.
    if (cached && cached->is_array() && cached->size() == 2 && (*cached)[0].is_string() && (*cached)[1].is_string()) {
        pub_ip = (*cached)[0].get<std::string>();
        local_ip = (*cached)[1].get<std::string>();
    } else {
        pub_ip = PublicAddress();
        std::string probe_host;
        int probe_port = 0;
        if (SplitProbe(settings::Get("PALISOR_LOCAL_IP_PROBE", "8.8.8.8:80"), probe_host, probe_port))
            local_ip = LocalAddressTowards(probe_host, probe_port);
        // local_ip may be stored empty; later hits then get the fallback below until the entry
        // expires.
        if (!pub_ip.empty()) (void)cache::Set(kServerIpCacheKey, Json::array({pub_ip, local_ip}), kAddressLifetime);
    }
    if (pub_ip.empty()) pub_ip = "127.0.0.1";
    if (local_ip.empty()) local_ip = "127.0.0.1";
    return {pub_ip, local_ip};
}

}  // namespace pl::core
