#pragma once
// Access tokens of the panel: HMAC-SHA256 signed, header.payload.signature in URL-safe Base64,
// sent back as "Authorization: pl <token>". Revoked token ids live in the cache and in
// ./data/.jwt-blacklist so that a logout survives a restart.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::core {
struct Request;
}

namespace pl::jwt {

inline constexpr std::string_view kIssuer = "PL_PALISOR";
inline constexpr std::string_view kScheme = "pl";
inline constexpr std::string_view kBlackListPrefix = "JWT_BLACK_LIST:";
inline constexpr std::string_view kTtlCacheKey = "JWT_TTL";
inline constexpr int64_t kDefaultTtlMinutes = 120;
// The longest session time the settings may hold (30 days): minutes × 60 stays far inside 64
// bits, and a token's expiry inside the time the clock can write.
inline constexpr int64_t kMaxTtlMinutes = 43200;
inline constexpr std::string_view kUserStatePrefix = "JWT_USER_STATE:";
// How long a user's state is trusted before it is read again (changes made in this process
// are seen at once, see ForgetUser).
inline constexpr int64_t kUserStateSeconds = 5;

struct Header {
    std::string Alg;  // "alg"
    std::string Typ;  // "typ"

    // The encoded first part: {"alg":..,"typ":..} in URL-safe Base64 without padding.
    std::string String() const;
};

// One claim: iss, sub, aud, jti hold texts; exp, nbf, iat hold unix seconds.
class Claim {
public:
    Claim() = default;
    static Claim Text(std::string_view name, std::string value);
    static Claim Time(std::string_view name, int64_t unix_seconds);

    const std::string& Name() const { return name_; }
    bool IsText() const { return is_text_; }
    const std::string& TextValue() const { return text_; }
    int64_t TimeValue() const { return time_; }

    // exp: "Token is expired" unless now is before it; nbf: "Token invalid" while now is before it.
    Err Validate() const;

private:
    std::string name_;
    bool is_text_ = true;
    std::string text_;
    int64_t time_ = 0;
};

// Claims by name, in byte order (the order they are written in).
class Payload {
public:
    std::map<std::string, Claim, std::less<>> claims;

    void Set(Claim c) { claims[c.Name()] = std::move(c); }
    const Claim* Find(std::string_view name) const;

    // The encoded second part (keys in byte order) in URL-safe Base64 without padding; empty
    // when it cannot be encoded.
    std::string String() const;
    // The JSON text the second part encodes.
    std::string JsonText() const;
    // Fills the payload from a JSON object: only the seven claim names are taken; a claim of
    // the wrong kind is an error; a sub that is a number is kept as its integer text.
    static Result<Payload> UnmarshalJSON(std::string_view json);
};

class Token {
public:
    Header header;
    Payload payload;

    // The claim, or "载荷 <name> 不存在".
    Result<Claim> GetPayload(std::string_view name) const;
    // The token text; empty when it cannot be signed (no signing key).
    std::string String() const;
    // The sub claim as a decimal integer; 0 when missing or not a whole number.
    int64_t Uid() const;
    // "Token invalid" when revoked, without "exp", or when its user is gone or changed the
    // password after it was issued; else the first failing claim (in name order).
    Err Validate() const;
    // A new token for the same user; the old one is revoked. On an error: the old token and it.
    Result<Token> Refresh() const;
    // Revokes this token until its exp (logout).
    Err Invalidate() const;
};

// Revoked token ids: the cache entries "JWT_BLACK_LIST:<jti>" and one line per id in the
// revocation file ("<expiry> <jti>\n").
class BlackList {
public:
    explicit BlackList(std::string file = {}) : file_(std::move(file)) {}
    void SetFile(std::string file);
    const std::string& File() const { return file_; }

    Err Add(const Token& token);
    bool Has(const Token& token) const;
    // Loads the file (dropping expired and malformed lines, rewriting it) and logs a failure.
    void Init();
    Err LoadFromFile();

private:
    Err ensureFileCreated();
    Err addToFile(std::string_view id, int64_t seconds_left);

    std::string file_;
    std::mutex mu_;  // every file operation holds it
};

// Start-up: sets the paths under ./data and ./config, loads the revocation list and the signing
// key (making and storing one at first start). An error means no signing key could be had:
// tokens can then be neither issued nor verified, and the program should stop.
Err Init();

BlackList& GetBlackList();

// What a token's user is now.
struct UserState {
    bool exists = false;
    int64_t pwd_update_time = 0;  // unix seconds of the last password change
};
// Reads a user's state; installed at start by the package that owns the users. Until one is
// installed tokens are checked without it.
using UserLookup = std::function<Result<UserState>(int64_t uid)>;
void SetUserLookup(UserLookup lookup);
// Drops the user's cached state, so that a password change or removal in this process is
// seen by the next request.
void ForgetUser(int64_t uid);

// The second to store as a user's password change, given the one stored before: now, or the
// second after the previous change when that is later. Tokens are issued after the user's last
// change (BuildToken) and refused up to and including the change's second, so every token from
// before a change is refused, however many changes and logins share a second.
int64_t PasswordChangeTime(int64_t previous);

// Lifetime of new tokens in minutes: "session_timeout" of ./config/sysconfig.json (cached for
// 60 seconds), 120 when unset, unreadable, below 1 or above kMaxTtlMinutes.
int64_t TTL();

// A new token for the user id (decimal text), issued now for TTL() minutes; its issue time is
// at least the second after the user's last password change.
Token BuildToken(std::string_view uid);

// Checks an Authorization header value: "pl" then the token. On a failed validation the token
// is given together with the error.
Result<Token> ParseTokenWithString(std::string_view authorization);

// ParseTokenWithString of the request's Authorization header.
Result<Token> ParseTokenWithRequest(const core::Request& r);

// The Authorization header a request carried and what checking it gave.
struct RequestAuth {
    std::string header;
    Result<Token> token;
};
// The request's token, checked once per request and kept with it (a changed header is checked
// again); ParseTokenWithRequest gives a copy of the same.
const Result<Token>& RequestToken(const core::Request& r);
// The user id of the request's token; 0 when it is missing or invalid.
int64_t RequestUid(const core::Request& r);

// The user id of an Authorization header value; 0 when the token is missing or invalid.
int64_t GetUidFromAuthorization(std::string_view authorization);

std::string HmacSha256(std::string_view message, std::string_view key);
std::string HmacSha256ToBase64(std::string_view message, std::string_view key);
// Decodes the signature and compares it with the message's HMAC in constant time.
bool HmacSha256Base64Equals(std::string_view signature, std::string_view message, std::string_view key);

// Whether a signing key is loaded.
bool HasSecretKey();

namespace testing {
// Replaces the signing key (empty: none).
void SetSecretKey(std::string key);
}  // namespace testing

}  // namespace pl::jwt
