#pragma once
// Call counters per API path and client address, for the rate limit, in a table of fixed size. A
// counter lives `window` seconds from its first call. The table never grows: a new counter takes
// the place of an expired one in its set, else of the one with the fewest calls, so a flood of
// new addresses costs no memory and an address that calls a lot keeps its count.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pl::core::internal {

class RateCounters {
public:
    static constexpr size_t kWays = 8;

    // `sets` (rounded up to a power of two) sets of kWays counters each.
    RateCounters(size_t sets, int64_t window);
    ~RateCounters();
    RateCounters(const RateCounters&) = delete;
    RateCounters& operator=(const RateCounters&) = delete;

    // Counts one call of `path` from `address` at `now` (unix seconds); gives the calls in the
    // counter's window, this one included.
    int64_t Add(std::string_view path, std::string_view address, int64_t now);
    // Counters the table holds at most.
    size_t Capacity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pl::core::internal
