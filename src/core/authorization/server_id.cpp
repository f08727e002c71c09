/*
 * Gives the machine an identifier that stays the same between runs by keeping it in a file. When
 * no file can be read, the id is a hash of the first usable network interface's MAC address, or of
 * the current time if there is none. Init copies the id into memory, SID serves it from there and
 * runs Init when needed, and UUID adds the dashes. Separate mutexes cover generation, the copy in
 * memory and the replaceable interface lister.
 */
#include "core/authorization/server_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/convert.h"

namespace pl::authorization {
namespace {

std::mutex g_gen_mu;  // makes the first generation happen once
std::mutex g_id_mu;   // guards g_id
std::string g_id;
bool g_id_set = false;

std::mutex g_lister_mu;
// When set, it replaces the system's interface list; empty means the real one is read.
std::function<Result<std::vector<NetInterface>>()> g_lister;

std::string IdPath() { return common::AbsPath("./data/.sid"); }

// The current local date and time with nanoseconds and zone, e.g.
// "2024-05-01 12:00:00.123456789 +0800 CST".
std::string NowText() {
    const auto now = clock::Now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // localtime_r takes whole seconds; the rest is printed below as nine digits with leading
    // zeros, so 5 ns gives .000000005.
    const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char date[64], zone[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z %Z", &tm);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s.%09lld %s", date, static_cast<long long>(ns % 1000000000), zone);
    return buf;
}

Result<std::string> ReadId(const std::string& path) {
    // The error for a missing file is what sends GenerateServerId on to create one.
    if (!common::IsRegularFile(path)) return Err("no id file");
    return common::ReadFile(path);
}

}  // namespace

std::string ServerId::String() const {
    // Shorter ids have no full set of groups, and substr would throw for a start beyond the end.
    // 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
    if (id_.size() < 20) return id_;
    return id_.substr(0, 8) + "-" + id_.substr(8, 4) + "-" + id_.substr(12, 4) + "-" + id_.substr(16, 4) + "-" +
           id_.substr(20);
}

Result<std::vector<NetInterface>> ListInterfaces() {
    {
        std::lock_guard lk(g_lister_mu);
        // The lister runs with g_lister_mu held, so it must not call ListInterfaces or
        // SetInterfaceListerForTest itself.
        if (g_lister) return g_lister();
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Err::FromErrno("getifaddrs");
    std::vector<NetInterface> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs gives one entry per address and may leave ifa_addr null. Only AF_PACKET
        // entries carry the hardware address.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        NetInterface ni;
        ni.name = a->ifa_name ? a->ifa_name : "";
        ni.index = ll->sll_ifindex;
        ni.flags = a->ifa_flags;
        // The reported length is capped at the size of the array, so the copy never reads past it.
        const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        ni.hw.assign(ll->sll_addr, ll->sll_addr + n);
        out.push_back(std::move(ni));
    }
    freeifaddrs(list);
    // Ordered by interface index, so the choice of the first MAC does not depend on the order in
    // which the system lists them.
    std::stable_sort(out.begin(), out.end(), [](const NetInterface& x, const NetInterface& y) { return x.index < y.index; });
    return out;
}

Result<std::string> FirstMACOf(const std::vector<NetInterface>& interfaces) {
    for (const auto& ni : interfaces) {
        // Skips interfaces that are down, loopback or without a hardware address.
        if (!(ni.flags & IFF_UP) || (ni.flags & IFF_LOOPBACK) || ni.hw.empty()) continue;
        std::string mac;
        char part[4];
        for (size_t i = 0; i < ni.hw.size(); ++i) {
            // Two hex digits and the terminator fit in part; the bytes 0, 26 and 255 give
            // 00:1a:ff.
            std::snprintf(part, sizeof part, "%02x", ni.hw[i]);
            if (i) mac += ':';
            mac += part;
        }
        return mac;
    }
    return Err("Failed to get MAC address");
}

Result<std::string> getFirstMAC() {
    auto list = ListInterfaces();
    if (!list.ok()) return Err("Failed to get MAC address");
    return FirstMACOf(list.value());
}

void SetInterfaceListerForTest(std::function<Result<std::vector<NetInterface>>()> lister) {
    std::lock_guard lk(g_lister_mu);
    g_lister = std::move(lister);
}

Result<std::string> GenerateServerId() {
    const std::string path = IdPath();
    if (auto e = common::MkdirAll(common::DirName(path), 0755)) return e;
    // The usual case, an id already on disk, returns without taking the lock.
    if (auto id = ReadId(path); id.ok()) return id;

    std::lock_guard lk(g_gen_mu);
    // Read again under the lock: another thread may have written the id while this one waited, and
    // a second id must not replace it.
    if (auto id = ReadId(path); id.ok()) return id;

    auto mac = getFirstMAC();
    const std::string id = pub::StringMd5(mac.ok() ? mac.value() : NowText());
    // Readers above do not hold the lock, so the file has to appear whole or not at all.
    if (auto e = common::WriteFileAtomic(path, id, 0644)) return e;
    return id;
}

Err Init() {
    auto id = GenerateServerId();
    // On failure g_id and g_id_set stay as they were.
    if (!id.ok()) return id.err();
    std::lock_guard lk(g_id_mu);
    g_id = std::move(id.value());
    g_id_set = true;
    return {};
}

std::string SID() {
    {
        // The inner scope frees the mutex before Init, which locks it too and would otherwise
        // block forever.
        std::lock_guard lk(g_id_mu);
        if (g_id_set) return g_id;
    }
    // A failure gives the empty text and is not remembered, so the next call tries again.
    if (Init()) return {};
    std::lock_guard lk(g_id_mu);
    return g_id;
}

std::string UUID() { return ServerId(SID()).String(); }

}  // namespace pl::authorization
