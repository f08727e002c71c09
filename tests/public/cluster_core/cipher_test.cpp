// The install blob and the event ids: golden vectors worked out apart from the code (the blob
// with the openssl command line), round trips and the failures a damaged blob gives.
#include "public/cluster_core/cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/cluster_core/event_id.h"
#include "public/convert.h"
#include "public/encryption/aes.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

// printf '<plain>' followed by 32 spaces (the pad) | openssl enc -aes-256-cbc -nopad -base64
// -K <key> -iv <first 16 bytes of key>, then made URL-safe.
constexpr const char* kGolden =
    "6fG-aCGlMlWn4PnJ2ETe_BJvrda9d2_0eAvgjBHbqsDbGusrz7oUhRYqwly1gYDTPSJU_HzZ6uCu4TInr-b85pGIrcbv_4kIGdYWm9nSqqe9"
    "TSkMr3WKFamu8Szsynny";

TEST(ClusterCipher, GoldenBlobOfSixtyFourBytes) {
    ClusterCipher c;
    c.secret = "0123456789abcdef0123456789abcdef";
    c.upperUrl = "https://10.0.0.5:8381/x/";  // with the two cuts and "null": 64 bytes of plain text
    c.payloads = nullptr;
    auto blob = c.String();
    ASSERT_TRUE(blob.ok()) << blob.err().Error();
    EXPECT_EQ(blob->size(), 128u);
    EXPECT_EQ(*blob, kGolden);

    auto back = parseCipherText(std::string(kGolden) + "\n");
    ASSERT_TRUE(back.ok()) << back.err().Error();
    EXPECT_EQ(back->secret, c.secret);
    EXPECT_EQ(back->upperUrl, c.upperUrl);
    EXPECT_TRUE(back->payloads.is_null());
}

TEST(ClusterCipher, RoundTripThroughTheFile) {
    pl::testing::TempHome home;
    ClusterCipher c;
    c.secret = "s3cr3t-token-of-thirty-two-chars";
    c.upperUrl = "https://master.example:8381/api/cluster/main";
    c.payloads = JsonDecode(R"({"key":"a||b||c","z":1,"a":[1,2]})").value();
    ASSERT_FALSE(c.Save());
    auto blob = common::ReadFile(CipherFile());
    ASSERT_TRUE(blob.ok());
    for (char bad : {'+', '/', '='}) EXPECT_EQ(blob->find(bad), std::string::npos) << bad;
    struct stat st {};
    ASSERT_EQ(stat(CipherFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_FALSE(common::WriteFileAtomic(CipherFile(), "  " + *blob + "\n", 0600));
    auto back = parseCipher();
    ASSERT_TRUE(back.ok()) << back.err().Error();
    EXPECT_EQ(back->secret, c.secret);
    EXPECT_EQ(back->upperUrl, c.upperUrl);
    EXPECT_EQ(back->payloads, c.payloads);  // "||" inside the payloads survives
}

TEST(ClusterCipher, DamagedBlobs) {
    pl::testing::TempHome home;
    ClusterCipher c;
    c.secret = "0123456789abcdef0123456789abcdef";
    c.upperUrl = "https://10.0.0.5:8381/api/cluster/main";
    c.payloads = Json{{"key", "k"}};
    const std::string good = c.String().value();

    auto missing = parseCipher();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().Error().rfind(kCipherParseFailed, 0), 0u) << missing.err().Error();

    const std::string prefix(kCipherParseFailed);
    auto not_base64 = parseCipherText("!!!!");
    ASSERT_FALSE(not_base64.ok());
    EXPECT_EQ(not_base64.err().Error().rfind(prefix, 0), 0u);
    auto short_text = parseCipherText(good.substr(0, 20));
    ASSERT_FALSE(short_text.ok());
    EXPECT_EQ(short_text.err().Error().rfind(prefix, 0), 0u);

    // A blob made under another key never yields half-filled fields.
    setenv("PALISOR_CLUSTER_BLOB_KEY", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z", 1);
    auto other = parseCipherText(good);
    unsetenv("PALISOR_CLUSTER_BLOB_KEY");
    EXPECT_FALSE(other.ok());

    // One cut only: the structure is wrong; a third part that is no JSON gives the decoder's error.
    auto seal = [](const std::string& plain) {
        return pub::Base64Transform(encryption::AesEncrypt(plain, BlobKey()).value(), "url");
    };
    auto one_cut = parseCipherText(seal("secret||https://h/api/cluster/main"));
    ASSERT_FALSE(one_cut.ok());
    EXPECT_EQ(one_cut.err().Error(), kCipherBadStructure);
    auto not_json = parseCipherText(seal("secret||https://h/api/cluster/main||{oops"));
    ASSERT_FALSE(not_json.ok());
    EXPECT_NE(not_json.err().Error().rfind(prefix, 0), 0u) << "unprefixed";
}

TEST(EventId, GoldenAndSequence) {
    EventIdGenerator ids;
    const int64_t t = kEventIdEpochMs + 1;
    EXPECT_EQ(ids.NextAt(t), std::to_string((int64_t{1} << 22) | 1));
    EXPECT_EQ(ids.NextAt(t), std::to_string((int64_t{1} << 22) | 2));  // same millisecond: +1
    const std::string next_ms = ids.NextAt(t + 1);
    EXPECT_EQ(std::stoll(next_ms) & ((1 << 22) - 1), 1);  // a new millisecond starts at 1
    // A clock that went back keeps counting in the last millisecond: never a repeat.
    const std::string back = ids.NextAt(t - 5);
    EXPECT_GT(std::stoll(back), std::stoll(next_ms));
}

}  // namespace
}  // namespace pl::cluster_core
