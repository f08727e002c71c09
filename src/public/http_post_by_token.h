#pragma once
// The engine's control calls: a form post carrying the route token to the engine's local
// control address (pl::settings::EngineUrl(), "http://127.0.0.251" by default).
#include <string>

#include "core/common/error.h"

namespace pl::pub {

// "route_token" of the engine's global settings (/www/palisor/nginx/conf.d/waf/config/config.json),
// read on every call; empty when the key is absent or not a text. A missing or undecodable
// file, or one whose top level is no object, gives the error.
Result<std::string> GetConfigRouteToken();

// POSTs the form "token=<route token>" to the URL within the time-out (whole seconds) and gives
// the reply body whatever the status. A token that cannot be read is logged
// ("获取token失败1-11122") and nothing is sent; a failed request is logged ("更新WAF配置失败11").
Result<std::string> HttpPostByToken(const std::string& url, int timeout_seconds);

// The engine's control URL of a path ("/updateinfo?types=rule") under pl::settings::EngineUrl().
std::string EngineControlUrl(const std::string& path_and_query);

}  // namespace pl::pub
