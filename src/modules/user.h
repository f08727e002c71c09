#pragma once
// The handler type User under /api/user/: the login road (captcha, password with failure
// counting and lock-out, second factor, token refresh and logout).
//
// Failed attempts are counted per client address in the cache. Every attempt that reaches the
// password check takes its place in the counter first (one atomic step), so attempts sent in
// parallel cannot get past the captcha or the lock-out; a wrong second-factor code counts too.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

inline constexpr int64_t kMaxLoginRetries = 5;
inline constexpr int64_t kLoginLockSeconds = 300;  // counter lifetime and lock-out
inline constexpr int64_t kCaptchaSeconds = 120;
inline constexpr int64_t kTwoAuthSeconds = 300;

inline constexpr std::string_view kLoginRetriesPrefix = "USER_LOGIN_RETRIES:";
inline constexpr std::string_view kLoginReleasePrefix = "USER_LOGIN_RETRIES_RELEASE_TIME:";
inline constexpr std::string_view kLoginTwoAuthPrefix = "USER_LOGIN_TWO_AUTH:";

struct User {
    // Image captcha and the caller's retry state.
    core::ResponsePtr GetValidateCode(core::Request& r);
    // Password step: the token, {"two_auth": true} when the second factor must follow, or Fail.
    core::ResponsePtr Login(core::Request& r);
    // Second step with the one-time code.
    core::ResponsePtr CheckTwoAuth(core::Request& r);
    // A new token for the request's token, which is revoked.
    core::ResponsePtr Refresh(core::Request& r);
    // Revokes the request's token.
    core::ResponsePtr Logout(core::Request& r);

    // The caller's own account, and the console's version, update, repair and restart
    // (user_admin.cpp).
    core::ResponsePtr Profile(core::Request& r);
    core::ResponsePtr UpdateProfile(core::Request& r);
    core::ResponsePtr LatestVersion(core::Request& r);
    core::ResponsePtr Update(core::Request& r);
    core::ResponsePtr Repair(core::Request& r);
    core::ResponsePtr Restart(core::Request& r);
    core::ResponsePtr CheckStatus(core::Request& r);
    // Vendor reports and the malicious-IP sharing plan.
    core::ResponsePtr SubmitDaily(core::Request& r);
    core::ResponsePtr SubmitValidDomains(core::Request& r);
    core::ResponsePtr SubmitBlockLogs(core::Request& r);
    core::ResponsePtr UpdateMaliciousIp(core::Request& r);
    core::ResponsePtr SubmitNginxError(core::Request& r);
    core::ResponsePtr GetMaliciousIpSharePlainText(core::Request& r);
    core::ResponsePtr ConfirmMaliciousIpSharePlain(core::Request& r);
    core::ResponsePtr SubmitClaimText(core::Request& r);
};

// The handler type Sys: /api/sys/get_system_info, the host's facts and rates.
struct Sys {
    core::ResponsePtr GetSystemInfo(core::Request& r);
};

// Registers the login-road routes of User (user/login, user/get_validate_code,
// user/check_two_auth, user/refresh, user/logout). Call once at start.
void RegisterUser();
// Registers the profile, maintenance and report routes of User and the route of Sys.
void RegisterUserAdmin();

namespace testing {
// The answer of an issued captcha without using it up ("" when unknown).
std::string PeekCaptcha(const std::string& id);
}  // namespace testing

}  // namespace pl::modules
