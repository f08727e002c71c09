/*
 * Pins down how loosely typed Json values become strings, numbers and booleans, and which texts
 * count as addresses, ranges and URLs. The conversions report no errors: input that does not fit
 * gives an empty string, zero or false, so the tables spell out where that line runs. Loops attach
 * the input to each expectation, which names the failing row. The time test is the one that
 * changes process state, through TZ and the replaceable clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "public/checks.h"
#include "public/convert.h"

namespace pl::pub {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Floats are written in plain decimal without an exponent, so 1e21 becomes a 1 with 21 zeros.
// Strings lose white space at both ends. Null, arrays, objects and binary values give an empty
// string, not their JSON text.
TEST(Convert, InterfaceToString) {
    struct Case {
        Json in;
        const char* out;
    } cases[] = {
        {Json(1.0), "1"},
        {Json(0.1), "0.1"},
        {Json(1e21), "1000000000000000000000"},
        {Json(-2.5e-7), "-0.00000025"},
        {Json(int64_t(-42)), "-42"},
        {Json(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json("  x  "), "x"},
        {Json("\tline\n"), "line"},
        {Json(nullptr), ""},
        {Json::array({1}), ""},
        {Json::object(), ""},
        {Json::binary({'a'}), ""},
        {Json(std::nan("")), "NaN"},
        {Json(-std::numeric_limits<double>::infinity()), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(InterfaceToString(c.in), c.out) << pl::JsonDump(c.in);
}

// A string counts only if all of it is a decimal integer with an optional sign; unlike
// InterfaceToString there is no trimming, so " 5" gives 0. Malformed text gives 0, but a
// well-formed number out of range is clamped to kMax or kMin. Floats are cut towards zero, -2.7 to
// -2, and clamped too.
TEST(Convert, InterfaceToInt) {
    struct Case {
        Json in;
        int64_t out;
    } cases[] = {
        {Json("12abc"), 0},
        {Json("5"), 5},
        {Json(" 5"), 0},
        {Json("+7"), 7},
        {Json("-7"), -7},
        {Json("1.5"), 0},
        {Json(""), 0},
        {Json("-"), 0},
        {Json("99999999999999999999"), kMax},
        {Json("-99999999999999999999"), kMin},
        {Json("-9223372036854775808"), kMin},
        {Json(-2.7), -2},
        {Json(2.7), 2},
        {Json(1e300), kMax},
        {Json(std::nan("")), 0},
        {Json(int64_t(-3)), -3},
        {Json(uint64_t(3)), 3},
        {Json(true), 1},
        {Json(false), 0},
        {Json(nullptr), 0},
        {Json::array({1}), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InterfaceToInt64(c.in), c.out) << pl::JsonDump(c.in);
        // The same rows, kMax and kMin among them, must hold here, so this result has to be 64
        // bits wide as well.
        EXPECT_EQ(InterfaceToInt(c.in), c.out) << pl::JsonDump(c.in);
    }
}

// The whole string must be a number: "1e" and " 1" give 0, and so does "0x10", which strtod would
// read as 16. The comparison is exact, so parsing must round to the same double as the literal.
TEST(Convert, InterfaceToFloat64) {
    struct Case {
        Json in;
        double out;
    } cases[] = {
        {Json("1e3"), 1000},  {Json("-1.5"), -1.5}, {Json(".5"), 0.5},  {Json("5."), 5},   {Json("+2E-1"), 0.2},
        {Json("1e"), 0},      {Json("abc"), 0},     {Json(" 1"), 0},    {Json(""), 0},     {Json("1e-400"), 0},
        {Json(2.5), 2.5},     {Json(int64_t(-4)), -4}, {Json(true), 1},  {Json(nullptr), 0}, {Json("0x10"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(InterfaceToFloat64(c.in), c.out) << pl::JsonDump(c.in);
    // Overflow gives infinity while underflow, as in "1e-400" above, gives 0. Neither is treated
    // as malformed text.
    EXPECT_EQ(InterfaceToFloat64(Json("1e400")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(InterfaceToFloat64(Json("-Inf")), -std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(InterfaceToFloat64(Json("NaN"))));
}

TEST(Convert, InterfaceToBool) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(InterfaceToBool(Json(t))) << t;
    // Only the listed spellings are true; mixed case such as "tRUE" and padded text such as " 1"
    // are not.
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False", "yes", "tRUE", " 1", ""})
        EXPECT_FALSE(InterfaceToBool(Json(f))) << f;
    // A number is true only when it equals 1. This differs from C++, where 2 and 1.5 would be true
    // as well.
    EXPECT_TRUE(InterfaceToBool(Json(1.0)));
    EXPECT_FALSE(InterfaceToBool(Json(1.5)));
    EXPECT_FALSE(InterfaceToBool(Json(2)));
    EXPECT_TRUE(InterfaceToBool(Json(uint64_t(1))));
    EXPECT_TRUE(InterfaceToBool(Json(true)));
    EXPECT_FALSE(InterfaceToBool(Json(nullptr)));
    EXPECT_FALSE(InterfaceToBool(Json::array({1})));
}

TEST(Convert, Md5) {
    EXPECT_EQ(StringMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(StringMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The salt goes after the text: "ab" with "c" hashes "abc".
    EXPECT_EQ(StringMd5WithSalt("ab", "c"), StringMd5("abc"));
}

TEST(Convert, NowTimeStrUsesTheClock) {
    // The result is local time, so the zone is fixed for the expected string to hold everywhere;
    // tzset makes the C library read the changed variable. In UTC, second 1700000000 is 2023-11-14
    // 22:13:20.
    setenv("TZ", "UTC", 1);
    tzset();
    pl::clock::SetNowForTest([] { return pl::clock::TimePoint(std::chrono::seconds(1700000000)); });
    EXPECT_EQ(GetNowTimeStr(), "2023-11-14 22:13:20");
    // Without the fixed clock the value moves on, so only its shape can be checked.
    pl::clock::SetNowForTest(nullptr);
    EXPECT_TRUE(std::regex_match(GetNowTimeStr(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(Convert, RandomRoundLongToIp) {
    const std::string r = RandomStr(20);
    EXPECT_EQ(r.size(), 20u);
    // The double nearest to 2.675 lies slightly below it, so rounding to two places gives 2.67 and
    // not 2.68.
    EXPECT_EQ(Round(2.675, 2), 2.67);
    EXPECT_EQ(LongToIp(0), "0.0.0.0");
    // The highest byte comes first: C0, A8, 00, 01 are 192, 168, 0, 1.
    EXPECT_EQ(LongToIp(0xC0A80001u), "192.168.0.1");
    EXPECT_EQ(LongToIp(0xFFFFFFFFu), "255.255.255.255");
}

TEST(Convert, Base64Transform) {
    EXPECT_EQ(Base64Transform("a+b/c=", "url"), "a-b_c");
    // Padding is dropped on the way to "url" and filled up to a multiple of four on the way back:
    // five characters get three "=", and four get none. A mode other than these two returns the
    // text unchanged.
    EXPECT_EQ(Base64Transform("a-b_c", "base64"), "a+b/c===");
    EXPECT_EQ(Base64Transform("a-b_", "base64"), "a+b/");
    EXPECT_EQ(Base64Transform("a+b/==", "other"), "a+b/==");
}

// The v4 and v6 answers are not exclusive: an IPv4 address mapped into IPv6 counts as both.
// Leading zeros, brackets, zones and prefix lengths are refused.
TEST(Checks, IpAddresses) {
    struct Case {
        const char* text;
        bool ip, v4, v6;
    } cases[] = {
        {"1.2.3.4", true, true, false},
        {"255.255.255.255", true, true, false},
        {"256.1.1.1", false, false, false},
        {"01.2.3.4", false, false, false},
        {"::1", true, false, true},
        {"2001:db8::8a2e:370:7334", true, false, true},
        {"::ffff:1.2.3.4", true, true, true},
        {"[::1]", false, false, false},
        {"fe80::1%eth0", false, false, false},
        {"10.0.0.0/8", false, false, false},
        {"", false, false, false},
        {"abc", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIpAddr(c.text), c.ip) << c.text;
        EXPECT_EQ(IsIpv4(c.text), c.v4) << c.text;
        EXPECT_EQ(IsIpv6(c.text), c.v6) << c.text;
    }
    // The explicit length keeps the zero byte and the "x" after it. A check that passed the text
    // on as a C string would see just "::1" and accept it.
    EXPECT_FALSE(IsIpAddr(std::string("::1\0x", 5)));
}

TEST(Checks, LocalNetworkAndRangeForms) {
    for (const char* t : {"192.168.1.1", "127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.9.9", "10.x"})
        EXPECT_TRUE(IsLocalIP(t)) << t;
    for (const char* t : {"172.15.0.1", "172.32.0.1", "11.0.0.1", "1.10.0.1", "192.169.0.1"}) EXPECT_FALSE(IsLocalIP(t)) << t;
    EXPECT_TRUE(IsIpNetwork("1.2.3.4/24"));
    // Only the form is checked, not the values: 999 and /99 pass, while a three-digit prefix
    // length or a missing part does not.
    EXPECT_TRUE(IsIpNetwork("999.2.3.4/99"));
    EXPECT_FALSE(IsIpNetwork("1.2.3.4/123"));
    EXPECT_FALSE(IsIpNetwork("1.2.3/24"));
    EXPECT_TRUE(IsIpRange("1.2.3.4-1.2.3.9"));
    EXPECT_FALSE(IsIpRange("1.2.3.4-1.2.3"));
    EXPECT_FALSE(IsIpRange("1.2.3.4 - 1.2.3.9"));
}

TEST(Checks, UrlsAndHttpPrefixes) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"http://abc.com", true},
        {"https://abc.com/x/y", true},
        {"https://abc.com:8443/x", true},
        {"http://1.2.3.4/", true},
        {"http://1.2.3.400/", false},
        {"ftp://abc.com", false},
        {"http://localhost/", false},  // the host check wants a dot
        {"http://abc.com?x=1", false},  // the host part runs up to the first "/"
        {"abc.com", false},
        {"http://a b.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUrl(c.text), c.ok) << c.text;
    // The scheme is removed wherever it occurs, not just in front, and the outer spaces go too.
    EXPECT_EQ(ReplaceHttp("  https://a.com/http://b "), "a.com/b");
    EXPECT_EQ(ReplaceHttp(""), "");
    EXPECT_TRUE(IsStringValid("1.2.3.4"));
    // IsStringValid looks at the form of four numbers, so 999 passes; CheckIp below checks the
    // values as well.
    EXPECT_TRUE(IsStringValid("999.2.3.4"));
    EXPECT_FALSE(IsStringValid("1.2.3"));
    EXPECT_FALSE(CheckIp("999.2.3.4"));
    EXPECT_TRUE(CheckIp("::1"));
    // A leading scheme is tolerated, but what follows it must be an address and nothing more, so
    // the "/x" in the next line fails.
    EXPECT_TRUE(CheckIp("http://1.2.3.4"));
    EXPECT_FALSE(CheckIp("http://1.2.3.4/x"));
}

}  // namespace
}  // namespace pl::pub
