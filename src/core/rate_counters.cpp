#include "core/rate_counters.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>

namespace pl::core::internal {
namespace {

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The address as 16 bytes (IPv4 in its mapped form): one address has one counter however it is
// written, and never shares it with another. A text that is no address is folded into them.
void AddressBytes(std::string_view text, uint64_t seed, unsigned char out[16]) {
    std::memset(out, 0, 16);
    char buf[64];
    if (text.size() < sizeof buf) {
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        in_addr v4{};
        if (inet_pton(AF_INET, buf, &v4) == 1) {
            out[10] = out[11] = 0xff;
            std::memcpy(out + 12, &v4, 4);
            return;
        }
        if (inet_pton(AF_INET6, buf, out) == 1) return;
    }
    const uint64_t h = std::hash<std::string_view>{}(text);
    const uint64_t a = Mix(h ^ seed), b = Mix(h + seed);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
    out[0] |= 0x80;  // outside the mapped IPv4 range an address text would give
}

}  // namespace

struct RateCounters::Impl {
    struct Counter {
        unsigned char address[16];
        uint64_t path;
        int64_t start;   // unix second of the first call
        uint32_t calls;  // 0: free
    };
    static constexpr size_t kLocks = 256;

    Counter* counters = nullptr;  // sets * kWays, zeroed; pages become resident as they are used
    size_t sets = 1;
    int64_t window = 60;
    uint64_t seed = 0;
    std::mutex locks[kLocks];
};

RateCounters::RateCounters(size_t sets, int64_t window) : impl_(std::make_unique<Impl>()) {
    size_t n = 1;
    while (n < sets) n <<= 1;
    impl_->sets = n;
    impl_->window = window;
    std::random_device rd;
    impl_->seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    impl_->counters = static_cast<Impl::Counter*>(std::calloc(n * kWays, sizeof(Impl::Counter)));
    if (!impl_->counters) throw std::bad_alloc();
}

RateCounters::~RateCounters() { std::free(impl_->counters); }

size_t RateCounters::Capacity() const { return impl_->sets * kWays; }

int64_t RateCounters::Add(std::string_view path, std::string_view address, int64_t now) {
    Impl& s = *impl_;
    Impl::Counter key{};
    AddressBytes(address, s.seed, key.address);
    key.path = Mix(std::hash<std::string_view>{}(path) ^ s.seed);
    uint64_t addr_hash = 0;
    for (int i = 0; i < 16; i += 8) {
        uint64_t part;
        std::memcpy(&part, key.address + i, 8);
        addr_hash = Mix(addr_hash ^ part);
    }
    const size_t set = Mix(key.path ^ addr_hash) & (s.sets - 1);
    Impl::Counter* ways = s.counters + set * kWays;
    std::lock_guard lk(s.locks[set % Impl::kLocks]);
    Impl::Counter* unused = nullptr;  // free, or its window is over
    Impl::Counter* fewest = nullptr;  // the live counter with the fewest calls (the oldest of those)
    for (size_t i = 0; i < kWays; ++i) {
        Impl::Counter& c = ways[i];
        const bool live = c.calls != 0 && now < c.start + s.window;
        if (!live) {
            if (!unused) unused = &c;
            continue;
        }
        if (c.path == key.path && std::memcmp(c.address, key.address, 16) == 0) {
            if (c.calls < std::numeric_limits<uint32_t>::max()) ++c.calls;
            return c.calls;
        }
        if (!fewest || c.calls < fewest->calls || (c.calls == fewest->calls && c.start < fewest->start)) fewest = &c;
    }
    Impl::Counter* place = unused ? unused : fewest;
    std::memcpy(place->address, key.address, 16);
    place->path = key.path;
    place->start = now;
    place->calls = 1;
    return 1;
}

}  // namespace pl::core::internal
