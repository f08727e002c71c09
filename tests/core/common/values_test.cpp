/*
 * Checks the small value helpers and the Context type: decimal rounding, turning binary JSON
 * values into text, trimming of spaces, and cancellation with deadlines. The helpers are plain
 * calls compared with fixed results. The Context tests involve a second thread and real time, so
 * their long waits are upper limits that a passing run does not use up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/common/context.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/common/values.h"

namespace pl::common {
namespace {

TEST(Round, FixedPointOfTheExactBinaryValue) {
    struct Case {
        double in;
        int digits;
        double out;
    } cases[] = {
        {2.675, 2, 2.67},  // binary value lies below 2.675
        {1.005, 1, 1.0},   {1.25, 1, 1.2},  // exact tie goes to even
        {1.35, 1, 1.4},    {-2.5, 0, -2},   {123.456, 0, 123}, {0.1 + 0.2, 2, 0.3}, {1e300, 2, 1e300},
        {5e-324, 2, 0},    {3.14159, 4, 3.1416},
    };
    // The comparison is exact, without a tolerance: 0.1 + 0.2 must become the very double that the
    // literal 0.3 gives.
    for (const auto& c : cases) EXPECT_EQ(Round(c.in, c.digits), c.out) << c.in << " " << c.digits;
    // Negative digits do not round to tens; the answer is 0.
    EXPECT_EQ(Round(1.5, -1), 0);
    EXPECT_TRUE(std::isnan(Round(NAN, 2)));
}

TEST(LocateRecursive, BytesBecomeTextAtAnyDepth) {
    Json v = Json::object();
    v["b"] = Json::binary({'h', 'i'});
    v["list"] = Json::array({Json::binary({'x'}), 1, "t", Json::array({Json::binary({'y'})})});
    v["map"] = Json::object();
    v["map"]["inner"] = Json::binary({});
    v["n"] = 3.5;
    Json& same = LocateRecursive(v);
    // The conversion works in place and returns its argument, so v itself is changed.
    EXPECT_EQ(&same, &v);
    EXPECT_EQ(JsonDump(v), R"({"b":"hi","list":["x",1,"t",["y"]],"map":{"inner":""},"n":3.5})");
    // A binary value at the top has no container around it, so the value passed in must itself
    // change type.
    Json top = Json::binary({'a'});
    EXPECT_EQ(LocateRecursive(top), Json("a"));
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
    EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
    EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0 and U+3000
    EXPECT_EQ(TrimSpace("\xe4\xb8\xad"), "\xe4\xb8\xad");  // a CJK letter is kept
    EXPECT_EQ(TrimSpace(" \v\f "), "");
    EXPECT_EQ(TrimSpace("a\xa0"), "a\xa0");  // a stray byte is not a space
}

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
    Context parent = Context::WithCancel();
    Context child = Context::WithCancel(parent);
    EXPECT_FALSE(child.Done());
    EXPECT_TRUE(child.Error().ok());
    // Cancel may run before or after the wait below begins; WaitFor must return true in both
    // orders. The thread uses parent by reference, so it is joined before the test leaves.
    std::thread t([&] { parent.Cancel(); });
    EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)));
    t.join();
    EXPECT_EQ(child.Error().Error(), kContextCanceled);
    // Made from an ended parent: ended at once.
    EXPECT_TRUE(Context::WithCancel(parent).Done());
    EXPECT_FALSE(Context().Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
    Context c = Context::WithTimeout(std::chrono::milliseconds(20));
    // True means the context ended. The 30 seconds matter only if the deadline of 20 ms fails to
    // fire.
    EXPECT_TRUE(c.WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(c.Error().Error(), kDeadlineExceeded);
    // A child keeps the earlier of its own and its parent's deadline.
    Context p = Context::WithTimeout(std::chrono::hours(1));
    Context k = Context::WithTimeout(std::chrono::hours(2), p);
    // The child asked for two hours, but its parent ends after one, so both report the same
    // instant.
    EXPECT_EQ(k.Deadline(), p.Deadline());
    // A deadline already behind the clock ends the context without any wait.
    Context past = Context::WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
    EXPECT_TRUE(past.Done());
}

}  // namespace
}  // namespace pl::common
