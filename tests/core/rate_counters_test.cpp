#include "core/rate_counters.h"

#include <gtest/gtest.h>

#include <string>

namespace pl::core::internal {
namespace {

constexpr int64_t kT0 = 1700000000;

TEST(RateCounters, CountPerPathAndAddressWithinTheWindowOfTheFirstCall) {
    RateCounters rc(64, 60);
    for (int i = 1; i <= 59; ++i) ASSERT_EQ(rc.Add("/api/a", "10.0.0.1", kT0 + i / 2), i);
    EXPECT_EQ(rc.Add("/api/a", "10.0.0.1", kT0 + 59), 60);
    EXPECT_EQ(rc.Add("/api/a", "10.0.0.1", kT0 + 59), 61);  // refused calls count too
    struct Case {
        const char *path, *address;
    } others[] = {
        {"/api/b", "10.0.0.1"},           // another path
        {"/api/a", "10.0.0.2"},           // another address
        {"/api/a", "2001:db8::1"},
        {"/api/a", "0.0.0.0"},
        {"/api/a", "not an address"},
    };
    for (const auto& c : others) EXPECT_EQ(rc.Add(c.path, c.address, kT0 + 59), 1) << c.path << " " << c.address;
    // An address is one however it is written.
    EXPECT_EQ(rc.Add("/api/a", "::ffff:10.0.0.1", kT0 + 59), 62);
    EXPECT_EQ(rc.Add("/api/a", "2001:DB8:0::1", kT0 + 59), 2);
    // The window is 60 s from the first call, whatever came after.
    EXPECT_EQ(rc.Add("/api/a", "10.0.0.1", kT0 + 60), 1);
    EXPECT_EQ(rc.Add("/api/a", "10.0.0.1", kT0 + 61), 2);
}

// A flood of new addresses takes the places of counters with single calls: the table keeps its
// size, and an address that calls a lot keeps its count.
TEST(RateCounters, FloodOfNewAddressesKeepsTheBusyCounters) {
    RateCounters rc(4, 60);
    const size_t capacity = rc.Capacity();
    EXPECT_EQ(capacity, 4 * RateCounters::kWays);
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(rc.Add("/api/a", "192.0.2.1", kT0), i);
    for (int i = 0; i < 100000; ++i) {
        const std::string address = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                                    std::to_string(i & 255);
        ASSERT_EQ(rc.Add("/api/a", address, kT0 + 1), 1);
    }
    EXPECT_EQ(rc.Capacity(), capacity);
    EXPECT_EQ(rc.Add("/api/a", "192.0.2.1", kT0 + 2), 31);
}

}  // namespace
}  // namespace pl::core::internal
