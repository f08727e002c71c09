/*
 * Checks the one-time login codes, from the counter-based code through the time-based one up to
 * the check of a typed code. The first tests pin the arithmetic to the published RFC vectors, the
 * next one the Base32 reading of keys. The last two join both: a code made from the raw seed must
 * be accepted with the Base32 text of the same seed.
 */
#include "public/two_factor.h"

#include <gtest/gtest.h>

namespace pl::pub {
namespace {

// The seeds are 20, 32 and 64 bytes long, the digest sizes of SHA-1, SHA-256 and SHA-512; the RFC
// 6238 vectors use a different seed for each hash.
const std::string kSeed20 = "12345678901234567890";
const std::string kSeed32 = "12345678901234567890123456789012";
const std::string kSeed64 = "1234567890123456789012345678901234567890123456789012345678901234";
// Base32 of kSeed20, as an authenticator would show it.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc4226HotpVectors) {
    const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    // Codes are compared as text, because leading zeros belong to them.
    for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(HotpCode(kSeed20, c), want[c]) << c;
}

TEST(Totp, Rfc6238Vectors) {
    struct Case {
        int64_t t;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    } cases[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    // The code depends on t / 30 only. 1111111109 and 1111111111 are two seconds apart but fall
    // into steps 37037036 and 37037037, so their codes differ.
    for (const auto& c : cases) {
        EXPECT_EQ(TotpCode(kSeed20, c.t, 8, 30, OtpAlgorithm::kSha1), c.sha1) << c.t;
        EXPECT_EQ(TotpCode(kSeed32, c.t, 8, 30, OtpAlgorithm::kSha256), c.sha256) << c.t;
        EXPECT_EQ(TotpCode(kSeed64, c.t, 8, 30, OtpAlgorithm::kSha512), c.sha512) << c.t;
    }
}

TEST(Totp, Base32KeysAsAuthenticatorsWriteThem) {
    for (const char* text : {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
                             " GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n"}) {
        auto r = Base32Decode(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r.value(), kSeed20) << text;
    }
    // Padding is optional: five symbols carry 25 bits, enough for the three bytes of "foo".
    EXPECT_EQ(Base32Decode("MZXW6===").value(), "foo");
    EXPECT_EQ(Base32Decode("MZXW6").value(), "foo");
    EXPECT_EQ(Base32Decode("MZXW6YQ=").value(), "foob");
    // Refused are the digits 0 and 1, which Base32 lacks, a space inside the text, and lengths of
    // 1, 3 or 6 symbols, which no whole number of bytes produces.
    for (const char* bad : {"MZXW6YQB1", "GEZ0", "A", "ABC", "ABCDEF", "MZ XW"}) EXPECT_FALSE(Base32Decode(bad).ok()) << bad;
}

TEST(Totp, LoginCodeAcceptsOneStepEitherSide) {
    // One second into step 37037037. Moving by 30 seconds lands in the neighbouring step, by 60
    // seconds two steps away.
    const int64_t t = 1111111111;
    const std::string now = TotpCode(kSeed20, t);
    ASSERT_EQ(now, "050471");
    struct Case {
        std::string code;
        int64_t at;
        bool ok;
    } cases[] = {
        {now, t, true},
        {now, t - 30, true},
        {now, t + 30, true},
        {now, t - 60, false},
        {now, t + 60, false},
        {now == "000000" ? "000001" : "000000", t, false},
    };
    for (const auto& c : cases) {
        // ValidateTotp tells a wrong code (a false value) from unusable input (an error);
        // CheckTotp turns both into false.
        auto r = ValidateTotp(c.code, kSecret, c.at);
        ASSERT_TRUE(r.ok()) << r.err().Error();
        EXPECT_EQ(r.value(), c.ok) << c.code << " at " << c.at;
        EXPECT_EQ(CheckTotp(c.code, kSecret, c.at), c.ok);
    }
    EXPECT_TRUE(CheckTotp(now, "gezdgnbvgy3tqojqgezdgnbvgy3tqojq", t));
}

TEST(Totp, MalformedCodeOrKeyIsAnError) {
    const int64_t t = 1111111111;
    const std::string now = TotpCode(kSeed20, t);
    for (const std::string& code : {std::string("05047"), std::string("0504711"), std::string()}) {
        EXPECT_FALSE(ValidateTotp(code, kSecret, t).ok()) << code;
        EXPECT_FALSE(CheckTotp(code, kSecret, t)) << code;
    }
    // The code is the right one for this time, so only the key can cause the failure. An empty key
    // is an error too.
    for (const char* key : {"not base32!", "", "GEZ1GNBV"}) {
        EXPECT_FALSE(ValidateTotp(now, key, t).ok()) << key;
        EXPECT_FALSE(CheckTotp(now, key, t)) << key;
    }
}

}  // namespace
}  // namespace pl::pub
