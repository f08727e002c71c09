/*
 * Makes random strings either from the system's random source or from a clock-seeded generator.
 * RandomStr draws bytes through ReadRandom, which prefers an installed reader to getrandom, and
 * encodes them. RandomStr3 turns to the generator only after RandomStr has returned an error.
 */
#include "core/common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "core/common/base64.h"

namespace pl::common {
namespace {

std::mutex g_reader_mu;
detail::RandomReader g_reader;

Err SystemRandom(unsigned char* buf, size_t len) {
    size_t off = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from off until the buffer is full.
    while (off < len) {
        ssize_t n = getrandom(buf + off, len - off, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err::FromErrno("getrandom");
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

Err ReadRandom(unsigned char* buf, size_t len) {
    detail::RandomReader reader;
    {
        // The reader is copied under the lock and called outside it, so a slow reader does not
        // block other threads.
        std::lock_guard lock(g_reader_mu);
        reader = g_reader;
    }
    return reader ? reader(buf, len) : SystemRandom(buf, len);
}

}  // namespace

namespace detail {
void SetRandomReaderForTest(RandomReader reader) {
    std::lock_guard lock(g_reader_mu);
    g_reader = std::move(reader);
}
}  // namespace detail

Result<std::string> RandomStr(int n) {
    if (n < 0) return Err("RandomStr: negative length " + std::to_string(n));
    std::string bytes(static_cast<size_t>(n), '\0');
    if (auto e = ReadRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())) return e;
    // Base64 yields at least as many characters as input bytes: for n = 5 it gives at least 7, cut
    // to 5.
    std::string out = Base64UrlEncode(bytes);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string RandomStr2(int n) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Seeded per call from the clock; the counter keeps two calls within one clock tick apart.
    static std::atomic<uint64_t> calls{0};
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto t = static_cast<uint64_t>(nanos);
    const uint64_t c = calls.fetch_add(1, std::memory_order_relaxed);
    // seed_seq keeps 32 bits of each value, so both 64-bit numbers are passed in halves.
    std::seed_seq seed{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(c),
                       static_cast<uint32_t>(c >> 32)};
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> pick(0, 51);
    std::string out;
    if (n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += kLetters[pick(gen)];
    return out;
}

std::string RandomStr3(int n) {
    // A negative n fails here and comes back from RandomStr2 as an empty string.
    auto r = RandomStr(n);
    if (r.ok()) return std::move(r).value();
    return RandomStr2(n);
}

}  // namespace pl::common
