/*
 * Issues, checks and revokes the signed tokens that identify panel users. Init loads the
 * revocation list and then the signing key; until a key is set, no token can be signed or
 * verified. BuildToken creates the claims and Token::String signs them, while a received header
 * goes through CheckHeader, which verifies the signature once, remembers the result and validates
 * times, revocation and user on each use. The key, the user lookup and the list's file have their
 * own mutexes, and a generation number ties remembered tokens to the key that verified them.
 * Revocations are looked up in the cache; the list on disk carries them over a restart.
 */
#include "core/jwt/jwt.h"

#include <algorithm>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/base64.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/http_types.h"
#include "core/logging/logging.h"

namespace pl::jwt {
namespace {

std::mutex g_key_mu;
// Empty means that there is no key: Token::String then returns an empty string and signature
// checks fail.
std::string g_secret_key;
std::atomic<uint64_t> g_key_gen{0};  // moves with every key change: tokens checked before are checked again

// Returns a copy, so the HMAC is computed without holding the lock.
std::string SecretKey() {
    std::lock_guard lk(g_key_mu);
    return g_secret_key;
}

// The key is stored before the generation moves. A reader that sees the new number therefore finds
// the new key when it then asks for it.
void SetKey(std::string key) {
    std::lock_guard lk(g_key_mu);
    g_secret_key = std::move(key);
    g_key_gen.fetch_add(1, std::memory_order_release);
}

std::mutex g_lookup_mu;
UserLookup g_lookup;

// CheckUser writes under this key and ForgetUser removes it, so both must build it here.
std::string UserStateKey(int64_t uid) { return std::string(kUserStatePrefix) + std::to_string(uid); }

// A copy is taken so that the lookup itself, which may be slow, runs outside the lock.
UserLookup CurrentLookup() {
    std::lock_guard lk(g_lookup_mu);
    return g_lookup;
}

// A token stands for its user as the user was when it was issued: refused once the user is
// gone or has a new password. The change time is whole seconds, so a token issued in the second
// of a change counts as issued before it (new ones are issued after, see BuildToken). The state is
// cached briefly to keep the database off each request.
Err CheckUser(const Token& t) {
    UserLookup lookup = CurrentLookup();
    // With no lookup registered, the token's user is not checked and the other validations decide.
    if (!lookup) return {};
    const int64_t uid = t.Uid();
    const std::string key = UserStateKey(uid);
    UserState state;
    // Missing members fall back to a user that does not exist, so an incomplete cache entry
    // refuses the token instead of admitting it.
    if (auto cached = cache::Get(key); cached && cached->is_object()) {
        state.exists = cached->value("exists", false);
        state.pwd_update_time = cached->value("pwd_update_time", int64_t{0});
    } else {
        auto found = lookup(uid);
        // A failed lookup refuses the token but is not cached, so the next request asks again.
        if (!found) {
            logging::Info("读取令牌用户失败：", found.err());
            return Err("Token invalid");
        }
        state = *found;
        // Users that do not exist are cached as well, which keeps repeated requests with their
        // tokens off the database.
        Json v = Json::object();
        v["exists"] = state.exists;
        v["pwd_update_time"] = state.pwd_update_time;
        (void)cache::Set(key, v, kUserStateSeconds);
    }
    if (!state.exists) return Err("Token invalid");
    const Claim* iat = t.payload.Find("iat");
    // With a change at 1000, a token issued at 1000 is refused and one issued at 1001 passes. A
    // missing issue time counts as 0 and so loses against any change time of 0 or later.
    if ((iat ? iat->TimeValue() : 0) <= state.pwd_update_time) return Err("Token invalid");
    return {};
}

std::string SecretFile() { return common::AbsPath("./data/.jwt-secret"); }
std::string BlackListFile() { return common::AbsPath("./data/.jwt-blacklist"); }
std::string ConfigFile() { return common::AbsPath("./config/sysconfig.json"); }

std::string MissingClaim(std::string_view name) { return "载荷 " + std::string(name) + " 不存在"; }

// The header as it is decoded: names matched without regard to case.
struct HeaderRecord {
    std::string Alg;
    std::string Typ;
    PL_RECORD(HeaderRecord, PL_FIELD(Alg, "alg"), PL_FIELD(Typ, "typ"))
};

// A JSON number as whole seconds: the fraction dropped, the 64-bit range kept.
int64_t TruncateNumber(const Json& v) {
    // This test has to come before the integer one, which is true for unsigned values too; reading
    // a value above the signed maximum as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // Rounds toward zero: 1.9 becomes 1 and -1.9 becomes -1.
    const double d = std::trunc(v.get<double>());
    // As a double this literal is 2^63, the first value that no longer fits. Both limits are
    // tested before the cast because converting an out-of-range double is undefined behavior.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits at runs of blanks. The views point into the caller's line and are valid as long as its
// text is.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        // Trailing blanks leave start at the end of the line, and this test keeps them from adding
        // an empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A signing key from the system's random source. There is no weaker fallback: a key that
// could be guessed would let anyone sign tokens.
Result<std::string> MakeKey() {
    auto key = common::RandomStr(64);
    if (!key) {
        logging::Error("生成JWT签名密钥失败：", key.err());
        return Err("生成JWT签名密钥失败：" + key.err().Error());
    }
    return key;
}

Err LoadJwtSecret() {
    // Cleared first, so that a return with an error leaves no key behind instead of an earlier
    // one.
    SetKey({});
    if (auto e = common::MkdirAll(common::AbsPath("./data"))) logging::Info("创建数据目录失败：", e);
    const std::string path = SecretFile();
    struct stat st {};
    // Only ENOENT counts as missing. After any other stat failure st stays zeroed, the test below
    // is false and the read that follows decides.
    const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    // An empty regular file is handled like a missing one, since an empty key means no key at all.
    if (missing || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        auto key = MakeKey();
        if (!key) return key.err();
        // A failed write is logged and the new key is used anyway. Tokens signed with it stop
        // verifying after a restart, which will not find that key.
        if (auto e = common::WriteFileAtomic(path, *key, 0600)) logging::Info("持久化JWT签名密钥失败：", e);
        SetKey(std::move(key.value()));
        return {};
    }
    auto content = common::ReadFile(path);
    if (!content) {
        logging::Info("获取JWT签名密钥失败：", content.err());
        // The existing file is left untouched, so its key can be used again once the file is
        // readable.
        auto key = MakeKey();  // for this run only
        if (!key) return key.err();
        SetKey(std::move(key.value()));
        return {};
    }
    // A key file that others may read lets them sign tokens.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        logging::Info("持久化JWT签名密钥失败：", Err::FromErrno("chmod " + path));
    // The content is used byte for byte. A newline at its end is part of the key, and an edit that
    // adds or removes one invalidates issued tokens.
    SetKey(std::move(content.value()));
    return {};
}

}  // namespace

// ---- claims, header, payload ----

Claim Claim::Text(std::string_view name, std::string value) {
    Claim c;
    c.name_ = std::string(name);
    c.is_text_ = true;
    c.text_ = std::move(value);
    return c;
}

Claim Claim::Time(std::string_view name, int64_t unix_seconds) {
    Claim c;
    c.name_ = std::string(name);
    c.is_text_ = false;
    c.time_ = unix_seconds;
    return c;
}

// Only "exp" and "nbf" depend on the clock; other claims pass. With exp at 1000 a token is good at
// 999 and expired at 1000, while with nbf at 1000 it becomes usable at 1000 itself.
Err Claim::Validate() const {
    // now < t holds exactly when the whole seconds of now are below t.
    if (name_ == "exp" && !(clock::Unix() < time_)) return Err("Token is expired");
    if (name_ == "nbf" && clock::Unix() < time_) return Err("Token invalid");
    return {};
}

std::string Header::String() const {
    Json rec = JsonRecord();
    rec["alg"] = Alg;
    rec["typ"] = Typ;
    auto text = JsonEncode(rec);
    // An encoding failure gives an empty string, which Token::String takes as the sign not to sign
    // anything.
    return text ? common::Base64UrlEncode(*text) : std::string();
}

// Returns a pointer into the claim map, or null. It must not outlive the payload or a change that
// removes the claim.
const Claim* Payload::Find(std::string_view name) const {
    const auto it = claims.find(name);
    return it == claims.end() ? nullptr : &it->second;
}

std::string Payload::JsonText() const {
    Json map = Json::object();
    for (const auto& [name, c] : claims) {
        // The kind of a claim decides its JSON type: text becomes a string and time a number, the
        // kinds that UnmarshalJSON expects when it reads them back.
        if (c.IsText()) map[name] = c.TextValue();
        else map[name] = c.TimeValue();
    }
    auto text = JsonEncode(map);
    return text ? *text : std::string();
}

std::string Payload::String() const {
    const std::string json = JsonText();
    return json.empty() ? std::string() : common::Base64UrlEncode(json);
}

// Accepts the seven claim names handled below and silently drops others. A wrong JSON type for a
// text or time claim is an error, so a payload cannot slip a string into "exp".
Result<Payload> Payload::UnmarshalJSON(std::string_view json) {
    auto decoded = JsonDecode(json);
    if (!decoded) return decoded.err();
    const Json& j = *decoded;
    if (!j.is_object()) return Err(std::string("invalid payload: object expected, got ") + JsonKindName(j));
    auto kind_error = [](std::string_view name, const char* want, const Json& got) {
        return Err("invalid payload claim \"" + std::string(name) + "\": " + want + " expected, got " + JsonKindName(got));
    };
    Payload p;
    for (const auto& [name, v] : j.items()) {
        if (name == "iss" || name == "aud" || name == "jti") {
            if (!v.is_string()) return kind_error(name, "string", v);
            p.Set(Claim::Text(name, v.get<std::string>()));
        } else if (name == "exp" || name == "nbf" || name == "iat") {
            if (!v.is_number()) return kind_error(name, "number", v);
            p.Set(Claim::Time(name, TruncateNumber(v)));
        } else if (name == "sub") {
            // A numeric subject is stored as text, so 42 and "42" both end up as "42" and Uid has
            // one form to parse. A subject of another type is left out, and Uid then gives 0.
            if (v.is_string()) p.Set(Claim::Text(name, v.get<std::string>()));
            else if (v.is_number()) p.Set(Claim::Text(name, std::to_string(TruncateNumber(v))));
        }
    }
    return p;
}

// ---- token ----

Result<Claim> Token::GetPayload(std::string_view name) const {
    const Claim* c = payload.Find(name);
    if (!c) return Err(MissingClaim(name));
    return *c;
}

// The result has the form header.payload.signature, with the signature computed over the two
// encoded parts and the dot between them. An empty result means that there was no key or that a
// part could not be encoded.
std::string Token::String() const {
    const std::string key = SecretKey();
    if (key.empty()) return {};
    const std::string h = header.String();
    const std::string p = payload.String();
    if (h.empty() || p.empty()) return {};
    const std::string signed_part = h + "." + p;
    return signed_part + "." + HmacSha256ToBase64(signed_part, key);
}

// Gives 0 when the subject is missing, is not text or is not a number, so callers can treat 0 as
// no user.
int64_t Token::Uid() const {
    const Claim* sub = payload.Find("sub");
    if (!sub || !sub->IsText()) return 0;
    int64_t uid = 0;
    return common::ParseInt64(sub->TextValue(), uid) ? uid : 0;
}

// The checks stop at the first failure. The user check comes last because it may reach the
// database, and tokens that are revoked or expired are refused before that.
Err Token::Validate() const {
    if (GetBlackList().Has(*this)) return Err("Token invalid");
    // A token without an end would never expire.
    if (!payload.Find("exp")) return Err("Token invalid");
    for (const auto& [name, c] : payload.claims)
        if (auto e = c.Validate()) return e;
    return CheckUser(*this);
}

Result<Token> Token::Refresh() const {
    auto sub = GetPayload("sub");
    // The result carries this token together with the error, so the caller still has the old token
    // when the refresh fails.
    if (!sub) return Result<Token>(*this, sub.err());
    Token fresh = BuildToken(sub->IsText() ? sub->TextValue() : std::to_string(sub->TimeValue()));
    // The replacement is returned only if the old token could be revoked; otherwise it is
    // discarded, so a failed refresh does not hand out a second valid token. Tokens without an
    // identifier or already expired fail here.
    if (auto e = GetBlackList().Add(*this)) return Result<Token>(*this, e);
    return fresh;
}

Err Token::Invalidate() const { return GetBlackList().Add(*this); }

// ---- revocation list ----

void BlackList::SetFile(std::string file) {
    std::lock_guard lk(mu_);
    file_ = std::move(file);
}

// A revocation is kept just as long as the token could still be used. With exp at 5000 and the
// clock at 4400 the cache entry lives 600 seconds, and the line on disk records the expiry 5000.
Err BlackList::Add(const Token& token) {
    const Claim* jti = token.payload.Find("jti");
    if (!jti) return Err(MissingClaim("jti"));
    const Claim* exp = token.payload.Find("exp");
    if (!exp) return Err(MissingClaim("exp"));
    const int64_t left = exp->TimeValue() - clock::Unix();
    if (left <= 0) return Err("Token is expired");
    const std::string key = std::string(kBlackListPrefix) + jti->TextValue();
    // Revoking a token a second time succeeds without adding another line to the file.
    if (cache::Has(key)) return {};
    // The cache is what Has consults, so from here on the token is refused in requests even before
    // the line is written to disk.
    if (auto e = cache::Set(key, Json(nullptr), left)) return e;
    return addToFile(jti->TextValue(), left);
}

// The file is not read here, so entries from an earlier run count only after LoadFromFile has put
// them into the cache.
bool BlackList::Has(const Token& token) const {
    const Claim* jti = token.payload.Find("jti");
    if (!jti || !jti->IsText()) return false;
    return cache::Has(std::string(kBlackListPrefix) + jti->TextValue());
}

void BlackList::Init() {
    // A list that cannot be loaded is logged and does not stop the startup.
    if (auto e = LoadFromFile()) logging::Info("从持久化数据中加载JWT黑名单失败：", e);
}

// Takes the mutex itself, so callers call it before they lock. The path is copied out under the
// lock, which leaves the directory work outside it.
Err BlackList::ensureFileCreated() {
    std::string file;
    {
        std::lock_guard lk(mu_);
        if (file_.empty()) file_ = BlackListFile();
        file = file_;
    }
    if (auto e = common::MkdirAll(common::DirName(file))) return e;
    if (common::PathExists(file)) return {};
    std::lock_guard lk(mu_);
    // Tested again under the lock: another thread may have created the file and appended to it in
    // the meantime, and writing the empty content would erase that line.
    if (common::PathExists(file)) return {};
    return common::WriteFileAtomic(file, "", 0644);
}

// Reads lines of the form "expiry identifier", caches those still running and rewrites the file
// with just these, so expired entries do not pile up. The lock spans reading and rewriting;
// otherwise a line appended in between would be lost.
Err BlackList::LoadFromFile() {
    if (auto e = ensureFileCreated()) return e;
    std::lock_guard lk(mu_);
    auto content = common::ReadFile(file_);
    if (!content) return content.err();
    const std::string_view text = *content;
    std::string kept;
    size_t pos = 0;
    for (;;) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;  // a last line without its newline is unfinished
        const std::string_view line = common::TrimSpaceView(text.substr(pos, nl - pos));
        // Moved on before the line is examined, so the continue statements below cannot repeat the
        // same line.
        pos = nl + 1;
        const auto fields = Fields(line);
        int64_t expiry = 0;
        // Lines with fewer than two fields or an expiry that is not a number are skipped, and so
        // also disappear from the rewritten file.
        if (fields.size() < 2 || !common::ParseInt64(fields[0], expiry)) continue;
        const int64_t now = clock::Unix();
        if (!(now < expiry)) continue;
        kept.append(line).push_back('\n');
        // The entry gets the remaining time, not the full one: an expiry of 5000 read at 4900 is
        // cached for 100 seconds.
        cache::Set(std::string(kBlackListPrefix) + std::string(fields[1]), Json(nullptr), expiry - now);
    }
    return common::WriteFileAtomic(file_, kept, 0644);
}

Err BlackList::addToFile(std::string_view id, int64_t seconds_left) {
    if (auto e = ensureFileCreated()) return e;
    std::lock_guard lk(mu_);
    // Opened without O_CREAT, since ensureFileCreated has just made sure that the file exists.
    // O_APPEND puts the data at the current end of the file.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + file_);
    // The order of the fields and the closing newline must match LoadFromFile, which ignores a
    // line that lacks its newline.
    const std::string line = std::to_string(clock::Unix() + seconds_left) + " " + std::string(id) + "\n";
    Err err;
    size_t off = 0;
    while (off < line.size()) {
        // write may take only part of the line, so the loop continues from the offset reached; an
        // interrupted call is repeated without moving it.
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = Err::FromErrno("write " + file_);
            break;
        }
        off += static_cast<size_t>(n);
    }
    // A close error is reported unless a write error came first, which is the more useful one.
    if (::close(fd) != 0 && !err) err = Err::FromErrno("close " + file_);
    return err;
}

BlackList& GetBlackList() {
    static BlackList list;
    return list;
}

// Calls already running keep the copy they took; later ones use the new lookup.
void SetUserLookup(UserLookup lookup) {
    std::lock_guard lk(g_lookup_mu);
    g_lookup = std::move(lookup);
}

// Call it after changing or removing a user. Otherwise CheckUser may go on using the cached state
// until kUserStateSeconds have passed.
void ForgetUser(int64_t uid) { (void)cache::Remove(UserStateKey(uid)); }

// The result is later than the previous change even within one second. After a change at 1000 a
// token may be issued for 1001; a second change at 1000 gives max(1000, 1001) = 1001, and that
// token is refused.
int64_t PasswordChangeTime(int64_t previous) { return std::max(clock::Unix(), previous + 1); }

// ---- package functions ----

Err Init() {
    // The path must be set before Init of the list reads it. The returned error concerns the
    // signing key alone.
    GetBlackList().SetFile(BlackListFile());
    GetBlackList().Init();
    return LoadJwtSecret();
}

// The value is in minutes. It is cached for 60 seconds, so an edited setting may take that long to
// apply, while the defaults returned after a read or parse error are not cached and the file is
// tried again next time.
int64_t TTL() {
    if (auto cached = cache::Get(kTtlCacheKey); cached && cached->is_number_integer()) return cached->get<int64_t>();
    auto data = common::ReadFile(ConfigFile());
    if (!data) {
        logging::Info("读取JSON文件失败：", data.err());
        return kDefaultTtlMinutes;
    }
    auto conf = JsonDecode(*data);
    // Turns valid JSON of the wrong kind into an error, so that both cases share the branch below.
    if (conf && !conf->is_object()) conf = Err("configuration is not a JSON object");
    if (!conf) {
        logging::Info("读取会话过期时间失败：", conf.err());
        return kDefaultTtlMinutes;
    }
    int64_t ttl = kDefaultTtlMinutes;
    const auto it = conf->find("session_timeout");
    // A fraction is dropped, so 30.5 means 30 minutes and 0.5 becomes 0, which the range check
    // replaces with the default.
    if (it != conf->end() && it->is_number()) ttl = TruncateNumber(*it);
    // A lifetime under a minute, or one whose seconds overflow (stored before either was
    // refused), would lock everyone out.
    if (ttl < 1 || ttl > kMaxTtlMinutes) ttl = kDefaultTtlMinutes;
    if (auto e = cache::Set(kTtlCacheKey, Json(ttl), 60)) logging::Info("缓存会话过期时间失败：", e);
    return ttl;
}

namespace {

// The issue time of a new token: now, or the second after the user's last password change when
// that is this second, so the token outlives the check of CheckUser. Read afresh, not cached.
int64_t IssueTime(std::string_view uid_text, int64_t now) {
    UserLookup lookup = CurrentLookup();
    int64_t uid = 0;
    // Without a lookup, or with a subject that is not a number, there is no change time to compare
    // with.
    if (!lookup || !common::ParseInt64(uid_text, uid)) return now;
    auto state = lookup(uid);
    if (!state.ok() || !state->exists) return now;
    // With a password change at 1000 and the clock also at 1000 this gives 1001, which CheckUser
    // accepts. Normally the change lies further back and the result is now.
    return std::max(now, state->pwd_update_time + 1);
}

}  // namespace

// The token is returned unsigned; the signature is made when String is called, with the key in
// force at that moment.
Token BuildToken(std::string_view uid) {
    const int64_t now = clock::Unix();
    const int64_t ttl = TTL();
    Token t;
    t.header = Header{"SHA256", "JWT"};
    t.payload.Set(Claim::Text("iss", std::string(kIssuer)));
    t.payload.Set(Claim::Text("sub", std::string(uid)));
    t.payload.Set(Claim::Text("aud", std::string(uid)));
    t.payload.Set(Claim::Time("iat", IssueTime(uid, now)));
    // Stays at now even when the issue time is a second ahead, so the token can be used at once;
    // Claim::Validate does not compare "iat" with the clock.
    t.payload.Set(Claim::Time("nbf", now));
    // The lifetime is in minutes: 120 of them at clock 1000 give 1000 + 7200 = 8200. TTL limits
    // the range, so the product does not overflow.
    t.payload.Set(Claim::Time("exp", now + ttl * 60));
    // An identifier, not a secret: the clock-seeded fallback is acceptable here.
    t.payload.Set(Claim::Text("jti", common::RandomStr3(64)));
    return t;
}

namespace {

// The token of an Authorization header, decoded and its signature checked; not yet validated.
Result<Token> VerifiedToken(std::string_view authorization) {
    const std::string_view text = common::TrimSpaceView(authorization);
    if (text.empty()) return Err("Token not provide");
    if (text.substr(0, kScheme.size()) != kScheme) return Err("Invalid Token");
    const std::string_view tok = common::TrimSpaceView(text.substr(kScheme.size()));

    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t dot = tok.find('.', pos);
        // Empty parts are kept, so "a..b" counts as three parts and fails later, while "a.b" fails
        // the count.
        parts.push_back(tok.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts.size() != 3) return Err("Invalid token structure");

    auto header_bytes = common::Base64UrlDecode(parts[0]);
    if (!header_bytes) return header_bytes.err();
    auto header_json = JsonDecode(*header_bytes);
    if (!header_json) return header_json.err();
    // The header must decode into this record, but its algorithm name does not choose anything:
    // the signature is checked with HMAC-SHA256 whatever the token claims.
    HeaderRecord hr;
    if (auto e = FromJson(*header_json, hr)) return e;

    auto payload_bytes = common::Base64UrlDecode(parts[1]);
    if (!payload_bytes) return payload_bytes.err();
    auto payload = Payload::UnmarshalJSON(*payload_bytes);
    if (!payload) return payload.err();

    // Built from the parts as received. Encoding the decoded claims again could give different
    // bytes and break a valid signature.
    const std::string signed_part = std::string(parts[0]) + "." + std::string(parts[1]);
    const std::string key = SecretKey();
    if (key.empty() || !HmacSha256Base64Equals(parts[2], signed_part, key)) return Err("Token Signature invalid");

    Token t;
    t.header = Header{std::move(hr.Alg), std::move(hr.Typ)};
    t.payload = std::move(payload.value());
    return t;
}

// Headers whose token passed the signature check, a fixed number by the header's hash: a
// panel's requests carry the same token again and again, and skip the decoding and the HMAC.
// Revocation, the claims' times and the user are validated on every use.
class VerifiedTokens {
public:
    std::shared_ptr<const RequestAuth> Find(std::string_view header, uint64_t gen) {
        Slot& s = slots_[Index(header)];
        std::lock_guard lk(s.mu);
        // Different headers can share a slot, so the whole text is compared, not just the hash. A
        // different generation means the key has changed since and the signature must be checked
        // again.
        if (s.auth && s.gen == gen && s.auth->header == header) return s.auth;
        return nullptr;
    }
    void Keep(std::shared_ptr<const RequestAuth> auth, uint64_t gen) {
        // The slot is chosen before auth is moved from. Keeping a token displaces the slot's
        // earlier one, which merely has to be verified again on its next use.
        Slot& s = slots_[Index(auth->header)];
        std::lock_guard lk(s.mu);
        s.auth = std::move(auth);
        s.gen = gen;
    }

private:
    static constexpr size_t kSlots = 256;
    // A mutex per slot lets requests with different tokens mostly proceed without waiting for one
    // another.
    struct Slot {
        std::mutex mu;
        std::shared_ptr<const RequestAuth> auth;  // its token is verified
        uint64_t gen = 0;
    };
    static size_t Index(std::string_view header) { return std::hash<std::string_view>{}(header) % kSlots; }
    Slot slots_[kSlots];
};

VerifiedTokens& Verified() {
    static auto* v = new VerifiedTokens;  // never destroyed: requests may run while the process exits
    return *v;
}

std::shared_ptr<const RequestAuth> CheckHeader(std::string_view header) {
    // Read before the key is used. If the key changes during verification, the result is kept
    // under the old number and the next Find ignores it.
    const uint64_t gen = g_key_gen.load(std::memory_order_acquire);
    auto known = Verified().Find(header, gen);
    if (!known) {
        auto token = VerifiedToken(header);
        // Failures are not kept, so junk headers cannot push verified tokens out of their slots.
        if (!token) return std::make_shared<const RequestAuth>(RequestAuth{std::string(header), std::move(token)});
        known = std::make_shared<const RequestAuth>(RequestAuth{std::string(header), std::move(token)});
        Verified().Keep(known, gen);
    }
    Err validation = known->token->Validate();
    if (!validation) return known;
    // The remembered object is shared and stays unchanged; the error goes into a new one that
    // still carries the decoded token.
    return std::make_shared<const RequestAuth>(
        RequestAuth{std::string(header), Result<Token>(*known->token, std::move(validation))});
}

}  // namespace

Result<Token> ParseTokenWithString(std::string_view authorization) { return CheckHeader(authorization)->token; }

// The reference lives in r.auth and ends when that is replaced. Filling it is not synchronized, so
// one request must not be checked from two threads at once.
const Result<Token>& RequestToken(const core::Request& r) {
    const std::string* h = r.headers.Find("Authorization");
    const std::string_view header = h ? std::string_view(*h) : std::string_view();
    // A request is checked again only if its Authorization value has changed. A missing header is
    // treated as empty text and yields the error for a token not provided.
    if (!r.auth || r.auth->header != header) r.auth = CheckHeader(header);
    return r.auth->token;
}

Result<Token> ParseTokenWithRequest(const core::Request& r) { return RequestToken(r); }

// 0 covers both a refused token and a subject that is not a number.
int64_t RequestUid(const core::Request& r) {
    const auto& token = RequestToken(r);
    return token ? token->Uid() : 0;
}

int64_t GetUidFromAuthorization(std::string_view authorization) {
    auto token = ParseTokenWithString(authorization);
    return token ? token->Uid() : 0;
}

// Returns the 32 raw digest bytes, or an empty string when the calculation fails.
std::string HmacSha256(std::string_view message, std::string_view key) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out, &len))
        return {};
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HmacSha256ToBase64(std::string_view message, std::string_view key) {
    return common::Base64UrlEncode(HmacSha256(message, key));
}

// Compares decoded bytes rather than text. CRYPTO_memcmp takes the same time wherever the first
// difference lies, so timing does not reveal how much of a guess was right.
bool HmacSha256Base64Equals(std::string_view signature, std::string_view message, std::string_view key) {
    auto given = common::Base64UrlDecode(signature);
    if (!given) return false;
    const std::string want = HmacSha256(message, key);
    // An empty digest means the calculation failed and must not match an empty signature. The
    // sizes have to agree because the comparison reads want.size() bytes from both.
    if (want.empty() || given->size() != want.size()) return false;
    return CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

bool HasSecretKey() { return !SecretKey().empty(); }

namespace testing {
// Goes through SetKey so that the generation moves and tokens verified with the earlier key are
// checked again.
void SetSecretKey(std::string key) { SetKey(std::move(key)); }
}  // namespace testing

}  // namespace pl::jwt
