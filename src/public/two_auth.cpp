/*
 * Both functions consult the config file on each call and keep no state of their own.
 */
#include "public/two_auth.h"

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/config.h"
#include "public/convert.h"
#include "public/two_factor.h"

namespace pl::pub {
namespace {

// Text "true" or the number 1 counts as off.
bool IsOpen(const Json& conf) {
    const auto it = conf.find("open");
    return it != conf.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool GetTwoAuth() {
    auto conf = core::Rconfigfile(kTwoAuthFile);
    return conf && IsOpen(*conf);
}

bool CheckTwoAuth(std::string_view code) {
    auto conf = core::Rconfigfile(kTwoAuthFile);
    if (!conf) return false;
    if (!IsOpen(*conf)) return true;
    // A missing key becomes "", which CheckTotp turns down, so no code passes.
    const auto it = conf->find("secret_key");
    const std::string secret = it == conf->end() ? std::string() : InterfaceToString(*it);
    return CheckTotp(code, secret, clock::Unix());
}

}  // namespace pl::pub
