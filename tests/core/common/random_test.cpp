/*
 * Checks the random string makers and the two base64 codecs by what they return: length, alphabet,
 * round trip and refusal of bad input. Random values cannot be compared with fixed text, so size
 * and character set are tested, and AllIn does this for the base64url output too. One test swaps
 * the random source for a failing one and must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/common/base64.h"
#include "core/common/random.h"

namespace pl::common {
namespace {

// An empty string passes as well, so a length check has to stand beside this one.
bool AllIn(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(RandomStr, LengthAndAlphabet) {
    for (int n : {0, 1, 2, 3, 20, 32, 64, 1000}) {
        auto r = RandomStr(n);
        ASSERT_TRUE(r.ok()) << r.err().Error();
        EXPECT_EQ(r->size(), static_cast<size_t>(n));
        EXPECT_TRUE(AllIn(*r, kUrlAlphabet)) << *r;
    }
    EXPECT_FALSE(RandomStr(-1).ok());
    // 32 characters out of 64 allow 2^192 values, so two equal draws would mean a repeating
    // source.
    EXPECT_NE(RandomStr(32).value(), RandomStr(32).value());
}

TEST(RandomStr, SourceFailureIsAnErrorAndRandomStr3FallsBackToLetters) {
    // The failing reader stays in place until nullptr is set below. A fatal ASSERT in between
    // would leave the test early and hand the broken source to later tests.
    detail::SetRandomReaderForTest([](unsigned char*, size_t) { return Err("getrandom: no entropy"); });
    auto r = RandomStr(16);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err().Error(), "getrandom: no entropy");
    EXPECT_TRUE(r->empty());  // never a weak value
    const std::string fallback = RandomStr3(24);
    EXPECT_EQ(fallback.size(), 24u);
    EXPECT_TRUE(AllIn(fallback, kLetters)) << fallback;
    detail::SetRandomReaderForTest(nullptr);
    EXPECT_TRUE(RandomStr(16).ok());
}

TEST(RandomStr2, LettersOnlyAndDifferentEachCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string s = RandomStr2(32);
        EXPECT_EQ(s.size(), 32u);
        EXPECT_TRUE(AllIn(s, kLetters)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);  // calls within one clock tick still differ
    EXPECT_EQ(RandomStr2(0), "");
    // RandomStr2 returns a plain string and cannot report an error, so a negative length gives an
    // empty one where RandomStr fails.
    EXPECT_EQ(RandomStr2(-3), "");
}

TEST(Base64Url, RoundTripWithAndWithoutPadding) {
    // Lengths 0 to 6 reach each remainder modulo 3. The sample with a zero byte needs its explicit
    // length 4, or the string would end at that byte.
    const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4),
                                   "\xfb\xff\xbf"};
    for (const auto& s : samples) {
        const std::string enc = Base64UrlEncode(s);
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_TRUE(AllIn(enc, kUrlAlphabet));
        EXPECT_EQ(Base64UrlDecode(enc).value(), s);
        // "foob" encodes to 6 characters, so two '=' are added to reach 8, and the decoder must
        // take both forms.
        std::string padded = enc;
        while (padded.size() % 4) padded += '=';
        EXPECT_EQ(Base64UrlDecode(padded).value(), s) << padded;
    }
    // The three bytes split into the six-bit values 62, 63, 62, 63, the two places where this
    // alphabet differs from the standard one.
    EXPECT_EQ(Base64UrlEncode("\xfb\xff\xbf"), "-_-_");
}

TEST(Base64Url, BadInputIsAnError) {
    // One character left over after groups of four carries 6 bits, too few for a byte. '+' and '/'
    // belong to the other alphabet, and '=' may not stand before data.
    for (const char* bad : {"a", "abcde", "ab+c", "ab/c", "a===", "ab=c", "abc=d"})
        EXPECT_FALSE(Base64UrlDecode(bad).ok()) << bad;
}

TEST(Base64Std, StrictPaddingAndLineBreaks) {
    EXPECT_EQ(Base64StdEncode("hello"), "aGVsbG8=");
    EXPECT_EQ(Base64StdDecode("aGVsbG8=").value(), "hello");
    EXPECT_EQ(Base64StdDecode("aGVs\r\nbG8=").value(), "hello");
    EXPECT_EQ(Base64StdDecode("").value(), "");
    for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGVs bG8=", "aG-s", "=aGV", "aGVsbG8=x"})
        EXPECT_FALSE(Base64StdDecode(bad).ok()) << bad;
    // The input has 7 characters, so the reported offset is its end, where the padding is missing.
    EXPECT_EQ(Base64StdDecode("aGVsbG8").err().Error(), "illegal base64 data at input byte 7");
}

}  // namespace
}  // namespace pl::common
