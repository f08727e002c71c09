/*
 * Takes a login from captcha over password and optional second factor to a token, and later renews
 * or revokes that token. The steps are tied together by a failure counter and a release time in
 * the cache, both keyed by client address: Login and CheckTwoAuth spend from the same counter, and
 * it is cleared once a token has been built. When a second factor is due, Login leaves the user id
 * and the session key in the cache under that address, and CheckTwoAuth refuses to look at a code
 * without that entry.
 */
#include "modules/user.h"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/code.h"
#include "public/convert.h"
#include "public/params.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/ip_search.h"
#include "public/two_auth.h"
#include "public/vendor_reports.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::Lan;
using core::ResponsePtr;
using core::Success;

constexpr std::string_view kSysConfig = "./config/sysconfig.json";

// The captcha fields may stay empty while no attempt is on record for the address; Login asks for
// them from the second attempt on.
struct LoginRequest {
    std::string username;
    std::string password;
    std::string validate_code;
    std::string validate_code_id;
    PL_RECORD(LoginRequest, PL_FIELD(username, "username"), PL_FIELD(password, "password"),
              PL_FIELD(validate_code, "validate_code"), PL_FIELD(validate_code_id, "validate_code_id"))
};

struct TokenReply {
    std::string prefix;
    std::string token;
    int64_t ttl = 0;
    PL_RECORD(TokenReply, PL_FIELD(prefix, "prefix"), PL_FIELD(token, "token"), PL_FIELD(ttl, "ttl"))
};

struct CaptchaReply {
    bool must_validate_code = false;
    int64_t login_retries = 0;
    int64_t max_login_retries = kMaxLoginRetries;
    std::string validate_code_base64;
    std::string validate_code_id;
    PL_RECORD(CaptchaReply, PL_FIELD(must_validate_code, "must_validate_code"),
              PL_FIELD(login_retries, "login_retries"), PL_FIELD(max_login_retries, "max_login_retries"),
              PL_FIELD(validate_code_base64, "validate_code_base64"), PL_FIELD(validate_code_id, "validate_code_id"))
};

// Issued captcha answers. Taking an answer removes it under the store's lock, so one answer
// checks one login at most.
std::shared_ptr<pub::CaptchaStore>& Captchas() {
    // Built on the first call and shared by later ones, so Login finds the answers that
    // GetValidateCode issued.
    static auto store = pub::NewMemoryCaptchaStore(20000, std::chrono::seconds(kCaptchaSeconds));
    return store;
}

std::string LowerAscii(std::string s) {
    // Touches A to Z alone, whatever the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Digits
    // and the bytes of multi-byte characters stay as they are.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Compared in constant time: the stored digest must not leak through response times.
bool SameBytes(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An absent or expired counter reads as 0, which callers take as no attempt on record.
int64_t CounterOf(const std::optional<Json>& v) { return v && v->is_number_integer() ? v->get<int64_t>() : 0; }

ResponsePtr TokenResponse(const jwt::Token& token) {
    TokenReply reply;
    reply.prefix = std::string(jwt::kScheme);
    reply.token = token.String();
    const auto* exp = token.payload.Find("exp");
    // From "nbf", the moment of issue: "iat" may stand a second later, after a password change.
    const auto* nbf = token.payload.Find("nbf");
    // Lifetime in seconds. If either claim is absent, the configured lifetime stands in, times 60:
    // a TTL() of 120 gives 7200.
    reply.ttl = exp && nbf ? exp->TimeValue() - nbf->TimeValue() : jwt::TTL() * 60;
    return Success(reply);
}

// The bookkeeping of one client address.
class Attempts {
public:
    explicit Attempts(std::string ip)
        : ip_(std::move(ip)), retries_(std::string(kLoginRetriesPrefix) + ip_),
          release_(std::string(kLoginReleasePrefix) + ip_) {}

    const std::string& Ip() const { return ip_; }
    int64_t Current() const { return CounterOf(cache::Get(retries_)); }
    // Counts one attempt (the counter lives 300 s from now) and gives the new count.
    int64_t Take() {
        const int64_t v = cache::StepAndRenew(retries_, kLoginLockSeconds, 1);
        return v > 0 ? v : kMaxLoginRetries + 1;  // a key that is no counter: treat as locked
    }
    void Clear() { (void)cache::Remove(retries_); }

    // A counted attempt that failed: the reply, and a failure row.
    ResponsePtr Failed(ResponsePtr reply) {
        (void)pub::WriteOptLog(Lan("user.login.opt_log.fail", ip_, pub::GetIPAreaBrief(ip_)), 2, 0);
        return reply;
    }
    // The lock-out reply with the seconds left; the release time is fixed by the first refusal.
    ResponsePtr Locked() {
        const int64_t now = clock::Unix();
        // A first refusal at second 1000 stores 1300 and reports 300 seconds; one at 1040 finds
        // the 1300 and reports 260. A stored value that is no integer leaves the full 300.
        int64_t left = kLoginLockSeconds;
        auto at = cache::Get(release_);
        if (!at) (void)cache::Set(release_, Json(now + kLoginLockSeconds), kLoginLockSeconds);
        else if (at->is_number_integer()) left = at->get<int64_t>() - now;
        return Failed(Fail(Lan("user.login.fail.too_many", left)));
    }

private:
    // The declaration order matters: ip_ is initialised first, and the two keys are built from it
    // because the constructor's argument has been moved away by then.
    std::string ip_, retries_, release_;
};

// Who passed the password step and from which browser session.
Json PendingTwoAuth(int64_t uid, const std::string& session) {
    Json v = JsonRecord();
    v["uid"] = uid;
    v["session"] = session;
    return v;
}

}  // namespace

ResponsePtr User::GetValidateCode(core::Request& r) {
    auto code = pub::CreatStringCode(nullptr, Captchas());
    if (!code.ok()) {
        logging::Info("生成图形验证码失败：", code.err());
        return Fail("生成图形验证码失败");
    }
    Attempts attempts(core::GetClientIpFromRequest(r));
    CaptchaReply reply;
    // The counter is only read, so fetching a captcha costs no attempt. The flag turns on at one
    // recorded attempt, the same threshold at which Login demands the captcha.
    reply.login_retries = attempts.Current();
    reply.must_validate_code = reply.login_retries > 0;
    reply.validate_code_base64 = code->image;
    reply.validate_code_id = code->id;
    return Success(reply);
}

ResponsePtr User::Login(core::Request& r) {
    LoginRequest in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.username.empty()) return Fail(Lan("user.login.param.username.empty"));
    if (in.password.empty()) return Fail(Lan("user.login.param.password.empty"));

    Attempts attempts(core::GetClientIpFromRequest(r));
    const int64_t n = attempts.Current();
    if (n >= kMaxLoginRetries) {
        attempts.Take();
        return attempts.Locked();
    }

    // Captcha while failures are on record; these refusals are not counted.
    const bool captcha_checked = n >= 1;
    if (captcha_checked) {
        if (in.validate_code.empty()) return Fail(Lan("user.login.param.validate_code.empty"));
        if (in.validate_code_id.empty()) return Fail(Lan("user.login.param.validate_code_id.empty"));
        // The answer is used up even when the comparison below fails, so a mistyped captcha needs
        // a new image. An empty result means there is no such answer to take any more.
        const std::string answer = Captchas()->Get(in.validate_code_id, true);
        if (answer.empty()) return Fail(Lan("user.login.validate_code.expire"));
        if (LowerAscii(answer) != LowerAscii(in.validate_code)) return Fail(Lan("user.login.validate_code.incorrect"));
    }

    // From here the attempt is counted. Its place in the counter is taken first, so attempts
    // running side by side each see their own count.
    const int64_t v = attempts.Take();
    if (v > kMaxLoginRetries) return attempts.Locked();
    // Two first attempts side by side both read n = 0 and skip the captcha; Take gives them 1 and
    // 2, and the second is refused here.
    if (v > 1 && !captcha_checked) return attempts.Failed(Fail(Lan("user.login.param.validate_code.empty")));
    // Tries left after this one: v = 1 leaves 4, v = 5 leaves 0.
    const int64_t left = kMaxLoginRetries - v;

    // Stays null when the query fails, throws or finds no row. These cases get the same reply as a
    // wrong password, so the reply does not show whether the name exists.
    Json user;
    try {
        auto row = pub::S("users")
                       .Field({"id", "md5_passwd", "salt", "pwd_update_time"})
                       .Where("username", in.username)
                       .Order("id", "asc")
                       .Find();
        if (!row.ok()) logging::Info("获取用户信息失败：", row.err());
        else if (row->is_null()) logging::Info("获取用户信息失败：", "no such user");
        else user = std::move(*row);
    } catch (const std::exception& e) {
        logging::Info("获取用户信息失败：", e.what());
    }
    if (user.is_null()) return attempts.Failed(Fail(Lan("user.login.incorrect", left)));

    const std::string digest = pub::StringMd5WithSalt(in.password, pub::InterfaceToString(user.value("salt", Json())));
    if (!SameBytes(digest, pub::InterfaceToString(user.value("md5_passwd", Json()))))
        return attempts.Failed(Fail(Lan("user.login.incorrect", left)));

    if (auto cfg = core::Rconfigfile(kSysConfig); cfg.ok()) {
        // A value of 0 or less turns expiry off. With 90 days the password is refused once more
        // than 90 * 86400 = 7776000 seconds have passed since its change. The check follows the
        // digest comparison, so expiry is told only to someone who gave the right password.
        const int64_t days = core::PasswordExpireDays(*cfg);
        const int64_t changed = pub::InterfaceToInt64(user.value("pwd_update_time", Json()));
        if (days > 0 && changed + days * 86400 < clock::Unix())
            return attempts.Failed(Fail(Lan("user.login.password.expire", left)));
    }

    const int64_t uid = pub::InterfaceToInt64(user.value("id", Json()));
    if (pub::GetTwoAuth()) {
        // The password was right; the attempt stays counted until the second step succeeds, so
        // the codes tried there share the same budget.
        (void)cache::Set(std::string(kLoginTwoAuthPrefix) + attempts.Ip(), PendingTwoAuth(uid, core::GetSessionKey(r)),
                         kTwoAuthSeconds);
        Json reply = Json::object();
        reply["two_auth"] = true;
        return Success(reply);
    }

    const jwt::Token token = jwt::BuildToken(std::to_string(uid));
    if (token.String().empty()) return attempts.Failed(Fail("签发令牌失败"));
    // Cleared after the token exists: if building it fails, the attempt stays counted.
    attempts.Clear();
    (void)pub::WriteOptLog(Lan("user.login.opt_log.success", attempts.Ip(), pub::GetIPAreaBrief(attempts.Ip())), 1,
                           token.Uid());
    (void)core::SetSession(r, "IsLogin", true);
    pub::SubmitDaily();
    return TokenResponse(token);
}

ResponsePtr User::CheckTwoAuth(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    if (!params->contains("code")) return Fail(Lan("user.login.param.validate_code.empty"));
    pub::ParamReader in(*params);
    const std::string code = common::TrimSpace(in.Text("code"));
    if (in.bad()) return in.Refuse();

    Attempts attempts(core::GetClientIpFromRequest(r));
    if (attempts.Current() >= kMaxLoginRetries) {
        attempts.Take();
        return attempts.Locked();
    }
    const std::string pending_key = std::string(kLoginTwoAuthPrefix) + attempts.Ip();
    auto pending = cache::Get(pending_key);
    // The second step belongs to the browser that passed the first.
    if (!pending || !pending->is_object() || pub::InterfaceToString(pending->value("session", Json())) !=
                                                    core::GetSessionKey(r))
        return Fail(Lan("user.two_auth.validate.fail"));

    // A code is counted before it is checked. If the password was right on attempt 3, codes take
    // places 4 and 5, and the next request is refused as locked. Requests without a matching
    // pending entry were turned away above, uncounted.
    if (attempts.Take() > kMaxLoginRetries) return attempts.Locked();
    if (!pub::CheckTwoAuth(code)) return attempts.Failed(Fail(Lan("user.two_auth.validate.fail")));

    (void)cache::Remove(pending_key);
    // The uid comes from the value read earlier, since the cache entry has just been removed. A
    // wrong code returns before that and leaves the entry for another try.
    const int64_t uid = pub::InterfaceToInt64(pending->value("uid", Json()));
    const jwt::Token token = jwt::BuildToken(std::to_string(uid));
    if (token.String().empty()) return Fail("签发令牌失败");
    attempts.Clear();
    (void)pub::WriteOptLog(Lan("user.login.opt_log.success", attempts.Ip(), pub::GetIPAreaBrief(attempts.Ip())), 1,
                           uid);
    return TokenResponse(token);
}

ResponsePtr User::Refresh(core::Request& r) {
    auto token = jwt::ParseTokenWithRequest(r);
    if (!token.ok()) return Fail(token.err());
    auto next = token->Refresh();
    if (!next.ok()) return Fail(next.err());
    (void)core::SetSession(r, "IsLogin", true);
    return TokenResponse(*next);
}

ResponsePtr User::Logout(core::Request& r) {
    auto token = jwt::ParseTokenWithRequest(r);
    if (!token.ok()) return Fail(token.err());
    // Revocation comes first: if it fails, the session flag stays as it was and no logout is
    // logged.
    if (auto e = jwt::GetBlackList().Add(*token)) return Fail(e);
    (void)core::SetSession(r, "IsLogin", false);
    (void)pub::WriteOptLog(Lan("user.logout.opt_log.success"), 5, token->Uid());
    return Success("已退出登录");
}

void RegisterUser() {
    // Static so that the pointer given to the registry stays valid after the return.
    static User instance;
    core::RegisterModule(&instance, "User",
                         {PL_METHOD(User, Login), PL_METHOD(User, GetValidateCode), PL_METHOD(User, CheckTwoAuth),
                          PL_METHOD(User, Refresh), PL_METHOD(User, Logout)});
}

namespace testing {
std::string PeekCaptcha(const std::string& id) { return Captchas()->Get(id, false); }
}  // namespace testing

}  // namespace pl::modules
