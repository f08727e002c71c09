/*
 * Sends control requests to the engine, each authorised by a token taken from the engine's own
 * configuration file. HttpPostByToken reads the token afresh, so a changed token applies from the
 * next call, and posts it as a form through HttpClient. EngineControlUrl builds the address for
 * such a call.
 */
#include "public/http_post_by_token.h"

#include "core/http_types.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "public/files.h"
#include "public/http.h"

namespace pl::pub {

Result<std::string> GetConfigRouteToken() {
    const std::string path = common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json");
    auto data = ReadFileBytes(path);
    if (!data.ok()) return data.err();
    auto cfg = JsonDecode(*data);
    if (!cfg.ok()) return cfg.err();
    if (!cfg->is_object()) return Err("config.json: the global settings are not a JSON object");
    auto it = cfg->find("route_token");
    // A missing token is not an error: the request still goes out, with the form "token=".
    if (it == cfg->end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

Result<std::string> HttpPostByToken(const std::string& url, int timeout_seconds) {
    auto token = GetConfigRouteToken();
    if (!token.ok()) {
        logging::Error("获取token失败1-11122", token.err());
        return token.err();
    }
    HttpClient client = GetHttpClient(timeout_seconds);
    client.verify_tls = false;  // the engine's local control listener
    // The token is escaped because "&", "+" or "=" in it would change the form's meaning.
    auto r = client.Do("POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "token=" + core::QueryEscape(*token));
    if (!r.ok()) {
        logging::Error("更新WAF配置失败11", r.err());
        return r.err();
    }
    return std::move(r->body);
}

std::string EngineControlUrl(const std::string& path_and_query) {
    // Trailing slashes are removed, so the path must bring its own leading one.
    std::string base = settings::EngineUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path_and_query;
}

}  // namespace pl::pub
