// The basic-authentication guard: with ./config/basic_auth.json switched on, the console answers
// a browser only after HTTP Basic credentials whose MD5 digests match the stored ones. A browser
// session that passed once is remembered, since the panel's own calls carry the access token in
// the Authorization header instead.
#include <openssl/crypto.h>

#include <string>

#include "core/cache/cache.h"
#include "core/common/base64.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/guards.h"
#include "core/http_types.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "core/response.h"
#include "public/convert.h"

namespace pl::core {
namespace {

constexpr std::string_view kBasicAuthFile = "./config/basic_auth.json";
constexpr std::string_view kPassedPrefix = "BASIC_AUTH_PASSED:";

bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// (user, password) of a Basic Authorization header.
bool BasicCredentials(const Request& r, std::string& user, std::string& password) {
    const std::string header = common::TrimSpace(r.headers.Get("Authorization"));
    if (header.size() < 6 || !EqualFold(std::string_view(header).substr(0, 6), "Basic ")) return false;
    auto raw = common::Base64StdDecode(common::TrimSpace(std::string_view(header).substr(6)));
    if (!raw.ok()) return false;
    const size_t colon = raw->find(':');
    if (colon == std::string::npos) return false;
    user = raw->substr(0, colon);
    password = raw->substr(colon + 1);
    return true;
}

}  // namespace

bool BasicAuthGuard(ResponseWriter& w, Request& r) {
    auto shared = ConfigShared(kBasicAuthFile);  // every request passes here: no copy of the settings
    if (!shared.ok()) return true;
    const Json& cfg = **shared;
    if (cfg.value("open", Json()) != true) return true;
    const std::string want_user = pub::InterfaceToString(cfg.value("basic_user", Json()));
    const std::string want_pwd = pub::InterfaceToString(cfg.value("basic_pwd", Json()));
    // A change of the credentials ends what sessions passed before.
    const std::string pair = want_user + ":" + want_pwd;
    const std::string session = GetSessionKey(r);
    const std::string mark = std::string(kPassedPrefix) + session;
    if (!session.empty())
        if (auto v = cache::Get(mark); v && v->is_string() && Same(v->get<std::string>(), pair)) return true;

    std::string user, password;
    if (BasicCredentials(r, user, password)) {
        const bool user_ok = Same(pub::StringMd5(common::TrimSpace(user)), want_user);
        const bool pwd_ok = Same(pub::StringMd5(common::TrimSpace(password)), want_pwd);
        if (user_ok && pwd_ok && !want_user.empty()) {
            if (!session.empty()) (void)cache::Set(mark, Json(pair), kSessionLifetime);
            return true;
        }
    }
    w.Header().Set("WWW-Authenticate", "Basic realm=\"Palisor\", charset=\"UTF-8\"");
    if (auto e = Html(w, "<!doctype html>\n<title>401 Unauthorized</title>\n<h1>401 Unauthorized</h1>\n", 401))
        logging::Info("响应失败：", e);
    return false;
}

}  // namespace pl::core
