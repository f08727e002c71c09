#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/base64.h"
#include "public/encryption/aes.h"

namespace pl::encryption {
namespace {

const std::string k16 = "0123456789abcdef";
const std::string k32 = "0123456789abcdef0123456789ABCDEF";

TEST(Aes, RoundTripWithBothKeySizes) {
    for (const auto& key : {k16, k32}) {
        for (const std::string& text : std::vector<std::string>{"a", "hello world", std::string(15, 'x'), std::string(16, 'y'), std::string(31, 'z'),
                                 std::string(32, 'w'), std::string(100, 'v'), std::string("\xe4\xb8\xad\xe6\x96\x87")}) {
            auto enc = AesEncrypt(text, key);
            ASSERT_TRUE(enc.ok()) << enc.err().Error();
            auto dec = AesDecrypt(*enc, key);
            ASSERT_TRUE(dec.ok()) << dec.err().Error();
            EXPECT_EQ(*dec, text);
        }
    }
}

TEST(Aes, PaddingFillsUpToTheKeyLength) {
    // 16-byte key: a whole extra block of padding; 32-byte key: 16 bytes make one 32-byte unit.
    auto e16 = AesEncrypt(std::string(16, 'a'), k16).value();
    EXPECT_EQ(e16.size(), 44u);
    EXPECT_EQ(common::Base64StdDecode(e16).value().size(), 32u);
    auto e32 = AesEncrypt(std::string(16, 'a'), k32).value();
    EXPECT_EQ(common::Base64StdDecode(e32).value().size(), 32u);
    EXPECT_EQ(common::Base64StdDecode(AesEncrypt(std::string(32, 'a'), k32).value()).value().size(), 64u);
    // Deterministic: the IV comes from the key, so stored texts stay readable.
    EXPECT_EQ(AesEncrypt("abc", k16).value(), AesEncrypt("abc", k16).value());
}

TEST(Aes, KnownCipherText) {
    // Cross-checked with the openssl command line: AES-128-CBC, key and IV "0123456789abcdef",
    // plain "abc" + 13 bytes of 0x0d; AES-256-CBC with "abc" + 29 bytes of 0x1d.
    EXPECT_EQ(AesEncrypt("abc", k16).value(), "oOaWhtl60o/eWk89PutFWw==");
    EXPECT_EQ(AesEncrypt("abc", k32).value(), "vCuLaIUXvw/L2OtJ58KvRIv9t/hdbiE4iAEC9jz/Ys8=");
    EXPECT_EQ(AesDecrypt("vCuLaIUXvw/L2OtJ58KvRIv9t/hdbiE4iAEC9jz/Ys8=", k32).value(), "abc");
}

TEST(Aes, ArgumentErrors) {
    EXPECT_EQ(AesEncrypt("x", std::string(24, 'k')).err().Error(), "Aes key length must multiple of 16 and greater than 15");
    EXPECT_EQ(AesEncrypt("x", "short").err().Error(), "Aes key length must multiple of 16 and greater than 15");
    EXPECT_FALSE(AesEncrypt("x", std::string(48, 'k')).ok());
    EXPECT_EQ(AesEncrypt("   ", k16).err().Error(), "origData or key is empty");
    EXPECT_EQ(AesEncrypt("x", "  \t").err().Error(), "origData or key is empty");
    EXPECT_EQ(AesDecrypt("  ", k16).err().Error(), "crypted or key is empty");
    EXPECT_EQ(AesDecrypt("AAAA", std::string(24, 'k')).err().Error(),
              "Aes key length must multiple of 16 and greater than 15");
    // Surrounding white space of the data and key is not part of them.
    auto enc = AesEncrypt("  secret \n", " " + k16 + " ").value();
    EXPECT_EQ(AesDecrypt(enc, k16).value(), "secret");
}

TEST(Aes, BadCipherTextIsAnErrorNotACrash) {
    const std::string cases[] = {
        "not base64!",
        common::Base64StdEncode("short"),             // not a whole block
        common::Base64StdEncode(std::string(17, 'a')),  // not a whole block
        common::Base64StdEncode(""),
    };
    for (const auto& c : cases) EXPECT_FALSE(AesDecrypt(c, k16).ok()) << c;
    // A 16-byte cipher text under a 32-byte key whose last plain byte claims more padding than
    // there is data: find one and make sure it is refused.
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        std::string block(16, static_cast<char>(i));
        auto r = AesDecrypt(common::Base64StdEncode(block), k32);
        if (!r.ok()) ++refused;
        else EXPECT_LE(r->size(), 16u);
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pl::encryption
