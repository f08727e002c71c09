#pragma once
// What handlers read of a request: the parameters as one map (or into a record), the client's
// address and port, the host name asked for, the browser session; and in-process calls of API
// actions with made-up parameters.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/http_types.h"
#include "core/response.h"

namespace pl {
template <class T>
Err ParamsToStruct(const Json& in, T& out);
}
namespace pl::core {

struct Session;

inline constexpr int64_t kSessionLifetime = 86400;

// Query, url-encoded body (POST, PUT, PATCH) and JSON body, in rising precedence; every text
// trimmed. A JSON content type with a body that is not one JSON object gives
// "解析请求参数JSON失败：<decoder message>".
Result<Json> GetParamsFromRequest(const Request& r);
// Trims every text, walking into lists and maps (in place); gives the value.
Json& FilterParamsSimple(Json& value);

// Hands the parameter map to fill; gives fill's error or the parameters' error.
Err WithParams(const Request& r, const std::function<Err(const Json&)>& fill);
// The parameters read into the record (`ParamsToStruct`: a value of another kind, null
// included, is the error).
template <class T>
Err GetParamsFromRequestToStruct(const Request& r, T& out) {
    return WithParams(r, [&out](const Json& params) { return pl::ParamsToStruct(params, out); });
}

// The peer, or through a proxy on the loopback address the first address of X-Forwarded-For
// (else X-Real-Ip, then Client-Ip); "0.0.0.0" when nothing gives an address.
std::string GetClientIpFromRequest(const Request& r);
// The peer's port, 1-65535; 0 when unknown.
int GetClientPortFromRequest(const Request& r);
// The host name the browser asked for, without port (see the Host header rules in request.cpp).
std::string GetHostFromRequest(const Request& r);

// Session cookie (named by the server identity) of the request, or "".
std::string GetSessionKey(const Request& r);
Err SetSessionWithKey(std::string_view id, std::string_view field, const Json& value);
Err SetSessionWithKey(std::string_view id, std::string_view field, bool value);
// The session of a browser seen for the first time (not logged in). It lives in memory only
// until it is set again (a login writes its file), and at most kVisitorSessions of them are
// kept: a flood of new browsers drops the oldest that never logged in, not the memory.
Err NewVisitorSession(std::string_view id);
inline constexpr size_t kVisitorSessions = 10000;
Err SetSession(const Request& r, std::string_view field, const Json& value);
Err SetSession(const Request& r, std::string_view field, bool value);
// Errors: "session not setting", "session is expired", "invalid session", or a conversion error.
Result<Session> GetSession(const Request& r);

// POST request with the data as JSON body ({} for null), Content-Type
// "application/json;charset=utf-8", empty target, no peer.
Result<Request> NewRequestWithJson(const Json& data);

// Runs module/action of the process-wide registry as if a browser had posted data.
Result<ResponsePtr> CallModuleActionSimulate(std::string_view module, std::string_view action, const Json& data);
Result<JsonResponsePtr> CallModuleActionSimulateAssertJson(std::string_view module, std::string_view action,
                                                           const Json& data);

}  // namespace pl::core
