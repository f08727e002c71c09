#include "core/jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/base64.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "support/manual_clock.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::jwt {
namespace {

using pl::testing::FileMode;
using namespace std::chrono_literals;
using pl::testing::ManualClock;

constexpr int64_t kT0 = 1700000000;

std::string B64(std::string_view s) { return common::Base64UrlEncode(s); }

// HMAC-SHA256 computed here with OpenSSL's one-shot call, independent of the code under test.
std::string Sign(const std::string& signed_part, const std::string& key) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
         signed_part.size(), out, &len);
    return B64(std::string(reinterpret_cast<char*>(out), len));
}

class JwtTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Init());
        key_ = common::ReadFile(home.Home("data/.jwt-secret")).value();
    }
    void WriteConfig(const std::string& json) {
        common::MkdirAll(home.Home("config"));
        ASSERT_FALSE(common::WriteFileAtomic(home.Home("config/sysconfig.json"), json));
    }
    // A token with a hand-written payload, signed with the installation's key.
    std::string Craft(const std::string& payload_json) {
        const std::string part = B64(R"({"alg":"SHA256","typ":"JWT"})") + "." + B64(payload_json);
        return "pl " + part + "." + Sign(part, key_);
    }
    std::string ReadBlackList() { return common::ReadFile(home.Home("data/.jwt-blacklist")).value(); }

    ManualClock clk{ManualClock::At(kT0, 250ms)};
    pl::testing::TempHome home;
    std::string key_;
};

TEST_F(JwtTest, SigningKeyIsMadeOnceAndKeptPrivate) {
    const std::string path = home.Home("data/.jwt-secret");
    EXPECT_EQ(key_.size(), 64u);
    EXPECT_EQ(key_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(FileMode(path), 0600u);

    const std::string token = "pl " + BuildToken("7").String();
    ASSERT_FALSE(Init());  // a restart reads the same key: issued tokens stay valid
    EXPECT_EQ(common::ReadFile(path).value(), key_);
    EXPECT_EQ(GetUidFromAuthorization(token), 7);

    // A key file written by hand is taken as it stands (no trimming) and made private.
    ASSERT_FALSE(common::WriteFileAtomic(path, "hand-made key\n", 0644));
    ASSERT_FALSE(Init());
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(common::ReadFile(path).value(), "hand-made key\n");
    EXPECT_EQ(GetUidFromAuthorization(token), 0);
    const std::string part = B64(R"({"alg":"SHA256","typ":"JWT"})") + "." + B64(R"({"sub":"3","exp":1700009999})");
    EXPECT_EQ(GetUidFromAuthorization("pl " + part + "." + Sign(part, "hand-made key\n")), 3);

    // An empty key file is replaced by a new key.
    ASSERT_FALSE(common::WriteFileAtomic(path, "", 0600));
    ASSERT_FALSE(Init());
    EXPECT_EQ(common::ReadFile(path).value().size(), 64u);
}

TEST_F(JwtTest, NoSigningKeyWithoutTheRandomSource) {
    const std::string path = home.Home("data/.jwt-secret");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    common::detail::SetRandomReaderForTest([](unsigned char*, size_t) { return Err("getrandom: no entropy"); });
    const Err e = Init();
    common::detail::SetRandomReaderForTest(nullptr);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("生成JWT签名密钥失败："), std::string::npos);
    EXPECT_FALSE(common::PathExists(path));  // nothing weak is stored
    EXPECT_FALSE(HasSecretKey());
    EXPECT_EQ(BuildToken("1").String(), "");  // nothing can be signed...
    // ...and nothing verifies, not even a token signed with an empty key.
    const std::string part = B64(R"({"alg":"SHA256","typ":"JWT"})") + "." + B64(R"({"sub":"1"})");
    auto r = ParseTokenWithString("pl " + part + "." + Sign(part, ""));
    EXPECT_EQ(r.err().Error(), "Token Signature invalid");

    // With a stored key the random source is not needed.
    ASSERT_FALSE(common::WriteFileAtomic(path, key_, 0600));
    common::detail::SetRandomReaderForTest([](unsigned char*, size_t) { return Err("getrandom: no entropy"); });
    EXPECT_FALSE(Init());
    common::detail::SetRandomReaderForTest(nullptr);
    EXPECT_TRUE(HasSecretKey());
}

TEST_F(JwtTest, TokenTextHasTheFixedByteForm) {
    const Token t = BuildToken("42");
    const std::string text = t.String();
    const auto d1 = text.find('.'), d2 = text.rfind('.');
    ASSERT_NE(d1, d2);
    EXPECT_EQ(common::Base64UrlDecode(text.substr(0, d1)).value(), R"({"alg":"SHA256","typ":"JWT"})");
    const std::string payload = common::Base64UrlDecode(text.substr(d1 + 1, d2 - d1 - 1)).value();
    const std::string jti = t.payload.Find("jti")->TextValue();
    EXPECT_EQ(jti.size(), 64u);
    EXPECT_EQ(payload, R"({"aud":"42","exp":1700007200,"iat":1700000000,"iss":"PL_PALISOR","jti":")" + jti +
                           R"(","nbf":1700000000,"sub":"42"})");
    EXPECT_EQ(text.substr(d2 + 1), Sign(text.substr(0, d2), key_));
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_NE(BuildToken("42").payload.Find("jti")->TextValue(), jti);
}

TEST_F(JwtTest, AuthorizationHeaderForms) {
    const std::string tok = BuildToken("9").String();
    const std::string one_dot = tok.substr(0, tok.rfind('.'));
    struct Case {
        std::string header;
        std::string error;  // empty: accepted
    } cases[] = {
        {"", "Token not provide"},
        {" \t ", "Token not provide"},
        {"pl " + tok, ""},
        {"  pl \t" + tok + "  ", ""},
        {"pl" + tok, ""},
        {"Bearer " + tok, "Invalid Token"},
        {"PL " + tok, "Invalid Token"},
        {tok, "Invalid Token"},
        {"pl " + one_dot, "Invalid token structure"},
        {"pl " + tok + ".x", "Invalid token structure"},
        {"pl", "Invalid token structure"},
    };
    for (const auto& c : cases) {
        auto r = ParseTokenWithString(c.header);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.header << ": " << r.err().Error();
            EXPECT_EQ(r->Uid(), 9) << c.header;
        } else {
            EXPECT_EQ(r.err().Error(), c.error) << c.header;
        }
    }
}

TEST_F(JwtTest, TamperedTokensAreRefused) {
    const std::string tok = BuildToken("1").String();
    const auto d1 = tok.find('.'), d2 = tok.rfind('.');
    const std::string other_payload = BuildToken("2").payload.String();
    // Flip the first signature character: the last one also carries unused padding bits.
    std::string flipped = tok;
    flipped[d2 + 1] = flipped[d2 + 1] == 'A' ? 'B' : 'A';
    const std::string foreign_part = tok.substr(0, d2);
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"payload swapped", tok.substr(0, d1 + 1) + other_payload + tok.substr(d2)},
        {"signature changed", flipped},
        {"signature cut short", tok.substr(0, tok.size() - 4)},
        {"signature empty", tok.substr(0, d2 + 1)},
        {"signature not base64", tok.substr(0, d2 + 1) + "***"},
        {"other key", foreign_part + "." + Sign(foreign_part, "another key")},
    };
    for (const auto& c : cases) {
        auto r = ParseTokenWithString("pl " + c.token);
        EXPECT_EQ(r.err().Error(), "Token Signature invalid") << c.what;
        EXPECT_EQ(GetUidFromAuthorization("pl " + c.token), 0) << c.what;
    }
}

// A header checked before skips the signature work on its next use, never the checks of what
// can change since: revocation, the claims' times, the signing key.
TEST_F(JwtTest, KnownTokensAreCheckedAgainForWhatChanges) {
    const Token t = BuildToken("1");
    const std::string header = "pl " + t.String();
    ASSERT_TRUE(ParseTokenWithString(header).ok());
    ASSERT_TRUE(ParseTokenWithString(header).ok());
    ASSERT_FALSE(t.Invalidate());
    EXPECT_EQ(ParseTokenWithString(header).err().Error(), "Token invalid");

    const std::string later = "pl " + BuildToken("1").String();
    ASSERT_TRUE(ParseTokenWithString(later).ok());
    clk.Advance(std::chrono::minutes(kDefaultTtlMinutes));
    auto expired = ParseTokenWithString(later);
    EXPECT_EQ(expired.err().Error(), "Token is expired");
    EXPECT_EQ(expired->Uid(), 1);  // the token comes with its error

    const std::string fresh = "pl " + BuildToken("1").String();
    ASSERT_TRUE(ParseTokenWithString(fresh).ok());
    testing::SetSecretKey("a new key");
    EXPECT_EQ(ParseTokenWithString(fresh).err().Error(), "Token Signature invalid");
    testing::SetSecretKey(key_);
    EXPECT_TRUE(ParseTokenWithString(fresh).ok());
}

TEST_F(JwtTest, PayloadKinds) {
    struct Case {
        const char* payload;
        bool ok;
        int64_t uid;
    } cases[] = {
        {R"({"sub":5,"exp":1700009999})", true, 5},
        {R"({"sub":5.9,"exp":1700009999})", true, 5},
        {R"({"sub":"abc","exp":1700009999})", true, 0},
        {R"({"sub":" 5","exp":1700009999})", true, 0},
        {R"({"sub":"+12","exp":1700009999})", true, 12},
        {R"({"sub":true,"iss":"x","exp":1700009999})", true, 0},  // a sub of another kind is dropped
        {R"({"sub":"8","other":[1],"exp":1700009999})", true, 8},  // other members are dropped
        {R"({"sub":"8","exp":1700000001.9})", true, 8},
        {R"({"sub":"8"})", false, 0},  // no end: never accepted
        {R"({"exp":"1700009999"})", false, 0},
        {R"({"iat":null})", false, 0},
        {R"({"iss":1})", false, 0},
        {R"({"jti":{}})", false, 0},
        {R"({"aud":["a"]})", false, 0},
        {R"([1,2])", false, 0},
        {R"("text")", false, 0},
        {R"({"sub":"1")", false, 0},
    };
    for (const auto& c : cases) {
        auto r = ParseTokenWithString(Craft(c.payload));
        EXPECT_EQ(r.ok(), c.ok) << c.payload << ": " << r.err().Error();
        if (c.ok) {
            EXPECT_EQ(r->Uid(), c.uid) << c.payload;
        } else {
            EXPECT_NE(r.err().Error(), "Token Signature invalid") << c.payload;
        }
    }
    // Header problems come back from the decoders.
    const std::string body = B64(R"({"sub":"1"})");
    for (const std::string& header : {B64("[1]"), B64("{"), B64(R"({"alg":1})"), std::string("@@")}) {
        const std::string part = header + "." + body;
        EXPECT_FALSE(ParseTokenWithString("pl " + part + "." + Sign(part, key_)).ok()) << header;
    }
    auto missing = Token().GetPayload("sub");
    EXPECT_EQ(missing.err().Error(), "载荷 sub 不存在");
}

TEST_F(JwtTest, LifetimeEndsExactlyAtTtl) {
    const std::string header = "pl " + BuildToken("3").String();
    clk.Advance(7199s);
    EXPECT_TRUE(ParseTokenWithString(header).ok());
    clk.Advance(749ms);
    EXPECT_TRUE(ParseTokenWithString(header).ok());
    clk.Advance(1ms);  // the whole second of issue + 7200
    auto r = ParseTokenWithString(header);
    EXPECT_EQ(r.err().Error(), "Token is expired");
    EXPECT_EQ(r->Uid(), 3);  // the token still comes back with the validation error
    EXPECT_EQ(GetUidFromAuthorization(header), 0);

    // Not valid before nbf.
    EXPECT_EQ(ParseTokenWithString(Craft(R"({"nbf":1700009000,"sub":"1","exp":1700019999})")).err().Error(), "Token invalid");
}

TEST_F(JwtTest, TokensEndWithTheirUserOrItsPassword) {
    // Users as the users table holds them: 1 changed the password at kT0 + 100, 2 is gone.
    int lookups = 0;
    bool failing = false;
    SetUserLookup([&](int64_t uid) -> Result<UserState> {
        ++lookups;
        if (failing) return Err("database is locked");
        if (uid == 1) return UserState{true, kT0 + 100};
        if (uid == 3) return UserState{true, 0};
        return UserState{};
    });
    struct Case {
        const char* payload;
        const char* err;  // nullptr: accepted
    } cases[] = {
        {R"({"sub":"1","iat":1700000099,"exp":1700009999})", "Token invalid"},  // before the change
        {R"({"sub":"1","iat":1700000100,"exp":1700009999})", "Token invalid"},  // its second: maybe before
        {R"({"sub":"1","iat":1700000101,"exp":1700009999})", nullptr},          // the login that followed it
        {R"({"sub":"1","exp":1700009999})", "Token invalid"},                   // no issue time
        {R"({"sub":"2","iat":1700000200,"exp":1700009999})", "Token invalid"},  // removed user
        {R"({"sub":"3","iat":1700000000,"exp":1700009999})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = ParseTokenWithString(Craft(c.payload));
        EXPECT_EQ(r.err().Error(), c.err ? c.err : "") << c.payload;
    }

    // The state is read once per user for a few seconds; a change made here is seen at once.
    const std::string t3 = Craft(R"({"sub":"3","iat":1700000000,"exp":1700009999})");
    lookups = 0;
    EXPECT_TRUE(ParseTokenWithString(t3).ok());
    EXPECT_EQ(lookups, 0);
    failing = true;
    ForgetUser(3);
    EXPECT_EQ(ParseTokenWithString(t3).err().Error(), "Token invalid");  // unreadable: refused
    failing = false;
    EXPECT_TRUE(ParseTokenWithString(t3).ok());  // an error is not remembered
    clk.Advance(std::chrono::seconds(kUserStateSeconds + 1));
    EXPECT_TRUE(ParseTokenWithString(t3).ok());
    EXPECT_EQ(lookups, 3);
    SetUserLookup(nullptr);
}

// Logins and password changes within one second, as the stored change time and the tokens' issue
// times see them: a token from before a change is refused, one from after it lives.
TEST_F(JwtTest, APasswordChangeEndsTheTokensOfItsOwnSecond) {
    int64_t changed = kT0;  // the user was made in this very second
    SetUserLookup([&](int64_t) -> Result<UserState> { return UserState{true, changed}; });
    auto change = [&] {
        changed = PasswordChangeTime(changed);
        ForgetUser(1);
    };
    std::vector<std::string> before;
    for (int round = 0; round < 3; ++round) {
        const Token t = BuildToken("1");
        EXPECT_EQ(t.payload.Find("nbf")->TimeValue(), kT0);  // usable at once
        const std::string header = "pl " + t.String();
        EXPECT_TRUE(ParseTokenWithString(header).ok()) << round;
        before.push_back(header);
        change();
        for (const auto& old : before) EXPECT_EQ(ParseTokenWithString(old).err().Error(), "Token invalid") << round;
    }
    EXPECT_EQ(changed, kT0 + 3);
    clk.Advance(10s);
    change();
    EXPECT_EQ(changed, kT0 + 10);  // the clock again once it has passed the last change
    SetUserLookup(nullptr);
}

TEST_F(JwtTest, TtlComesFromTheSessionTimeout) {
    auto lifetime = [] {
        const Token t = BuildToken("1");
        return t.payload.Find("exp")->TimeValue() - t.payload.Find("iat")->TimeValue();
    };
    EXPECT_EQ(lifetime(), 7200);  // no configuration file (nothing cached)
    WriteConfig(R"({"session_timeout": 30})");
    EXPECT_EQ(lifetime(), 1800);
    WriteConfig(R"({"session_timeout": 45.8})");
    EXPECT_EQ(lifetime(), 1800);  // the cached value lives 60 seconds
    clk.Advance(60s);
    EXPECT_EQ(lifetime(), 2700);
    struct Case {
        const char* config;
        int64_t ttl;
    } cases[] = {{R"({"session_timeout": "30"})", 120}, {R"({"other": 1})", 120}, {"not json", 120}, {"[30]", 120},
                 // a lifetime under a minute would give tokens expired at birth
                 {R"({"session_timeout": 0})", 120},    {R"({"session_timeout": 0.5})", 120},
                 {R"({"session_timeout": -3})", 120},   {R"({"session_timeout": 1})", 1}};
    for (const auto& c : cases) {
        ASSERT_FALSE(cache::Remove(kTtlCacheKey));
        WriteConfig(c.config);
        EXPECT_EQ(TTL(), c.ttl) << c.config;
    }
}

TEST_F(JwtTest, RevocationSurvivesARestart) {
    const Token t = BuildToken("5");
    const std::string header = "pl " + t.String();
    ASSERT_FALSE(t.Invalidate());
    EXPECT_EQ(ParseTokenWithString(header).err().Error(), "Token invalid");
    const std::string jti = t.payload.Find("jti")->TextValue();
    EXPECT_EQ(ReadBlackList(), "1700007200 " + jti + "\n");
    ASSERT_FALSE(t.Invalidate());  // already revoked: nothing more is written
    EXPECT_EQ(ReadBlackList(), "1700007200 " + jti + "\n");

    // A restart: the memory is gone, the file brings the revocation back.
    ASSERT_FALSE(cache::Remove(std::string(kBlackListPrefix) + jti));
    EXPECT_TRUE(ParseTokenWithString(header).ok());
    GetBlackList().Init();
    EXPECT_EQ(ParseTokenWithString(header).err().Error(), "Token invalid");
    EXPECT_EQ(GetUidFromAuthorization(header), 0);

    // After its exp the line goes at the next start.
    clk.Advance(7200s);
    GetBlackList().Init();
    EXPECT_EQ(ReadBlackList(), "");
}

TEST_F(JwtTest, RevokingAnExpiredTokenWritesNothing) {
    const Token t = BuildToken("5");
    clk.Advance(7200s);
    EXPECT_EQ(t.Invalidate().Error(), "Token is expired");
    EXPECT_EQ(ReadBlackList(), "");
    Token no_jti;
    no_jti.payload.Set(Claim::Time("exp", kT0 + 100000));
    EXPECT_EQ(no_jti.Invalidate().Error(), "载荷 jti 不存在");
    EXPECT_FALSE(GetBlackList().Has(no_jti));
    Token no_exp;
    no_exp.payload.Set(Claim::Text("jti", "x"));
    EXPECT_EQ(no_exp.Invalidate().Error(), "载荷 exp 不存在");
}

TEST_F(JwtTest, RefreshRevokesTheOldToken) {
    const Token old = BuildToken("11");
    clk.Advance(100s);
    auto fresh = old.Refresh();
    ASSERT_TRUE(fresh.ok()) << fresh.err().Error();
    EXPECT_EQ(fresh->Uid(), 11);
    EXPECT_EQ(fresh->payload.Find("iat")->TimeValue(), kT0 + 100);
    EXPECT_EQ(ParseTokenWithString("pl " + old.String()).err().Error(), "Token invalid");
    EXPECT_TRUE(ParseTokenWithString("pl " + fresh->String()).ok());

    Token anonymous = BuildToken("1");
    anonymous.payload.claims.erase("sub");
    auto r = anonymous.Refresh();
    EXPECT_EQ(r.err().Error(), "载荷 sub 不存在");
    EXPECT_EQ(r->payload.Find("jti")->TextValue(), anonymous.payload.Find("jti")->TextValue());
}

TEST_F(JwtTest, StartCompactsTheRevocationFile) {
    const std::string file = home.Home("data/.jwt-blacklist");
    ASSERT_FALSE(common::WriteFileAtomic(file,
                                         "1700009999\n"              // no id
                                         "soon id-a\n"               // expiry not a number
                                         "1700000000 id-expired\n"   // expired (now is 1700000000.25)
                                         "\n"
                                         "  1700000001\tid-kept  \n"
                                         "1700001000 id-two extra\n"
                                         "1700009999 id-unfinished",  // no newline: never finished
                                         0644));
    GetBlackList().Init();
    EXPECT_EQ(ReadBlackList(), "1700000001\tid-kept\n1700001000 id-two extra\n");
    EXPECT_TRUE(cache::Has("JWT_BLACK_LIST:id-kept"));
    EXPECT_TRUE(cache::Has("JWT_BLACK_LIST:id-two"));
    EXPECT_FALSE(cache::Has("JWT_BLACK_LIST:id-unfinished"));
    EXPECT_FALSE(cache::Has("JWT_BLACK_LIST:id-expired"));
    clk.Advance(1s);  // the cache entry ends with the token
    EXPECT_FALSE(cache::Has("JWT_BLACK_LIST:id-kept"));

    // A missing file (and folder) is created empty.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    GetBlackList().Init();
    EXPECT_EQ(ReadBlackList(), "");
    EXPECT_EQ(FileMode(file), 0644u);
}

TEST_F(JwtTest, HmacHelpers) {
    // RFC 4231 test case 2.
    EXPECT_EQ(HmacSha256ToBase64("what do ya want for nothing?", "Jefe"),
              B64(std::string("\x5b\xdc\xc1\x46\xbf\x60\x75\x4e\x6a\x04\x24\x26\x08\x95\x75\xc7\x5a\x00\x3f\x08\x9d\x27"
                              "\x39\x83\x9d\xec\x58\xb9\x64\xec\x38\x43",
                              32)));
    const std::string sig = HmacSha256ToBase64("m", "k");
    EXPECT_TRUE(HmacSha256Base64Equals(sig, "m", "k"));
    EXPECT_FALSE(HmacSha256Base64Equals(sig, "m2", "k"));
    EXPECT_FALSE(HmacSha256Base64Equals(sig.substr(1), "m", "k"));
    EXPECT_FALSE(HmacSha256Base64Equals("", "m", "k"));
}

}  // namespace
}  // namespace pl::jwt
