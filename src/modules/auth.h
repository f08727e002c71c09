#pragma once
// The handler type Auth under /api/auth/: binding the console to a vendor account (login,
// logout, userinfo) and the satisfaction survey (questions, submission, whether it was answered).
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Auth {
    core::ResponsePtr Login(core::Request& r);
    core::ResponsePtr Logout(core::Request& r);
    core::ResponsePtr Userinfo(core::Request& r);
    core::ResponsePtr GetNpsQuestions(core::Request& r);
    core::ResponsePtr SubmitNps(core::Request& r);
    core::ResponsePtr CheckNpsSubmitted(core::Request& r);
};

// Registers the six routes of Auth. Call once at start.
void RegisterAuth();

// A vendor call that a page waits for ends after this many seconds.
inline constexpr int kVendorPageTimeoutSeconds = 10;

}  // namespace pl::modules
