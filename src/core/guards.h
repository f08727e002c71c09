#pragma once
// The seven request guards that run before the dispatcher, in this order: rate limit, session
// and admin path, demo mode, client-address allow-list, host-name allow-list, token check and
// menu right. Each can end the request.
#include <cstdint>

namespace pl::core {

class Server;
class ResponseWriter;
struct Request;

// Calls Before on the server seven times, in guard order. Call before Run.
void registerMiddlewares(Server& server);

// The token check: API paths outside the no-login list need a valid "pl" token, else 401
// with the token error as a Fail reply.
bool AuthMiddleware(ResponseWriter& w, Request& r);

// With basic authentication switched on (./config/basic_auth.json), a request passes only with
// matching HTTP Basic credentials or from a browser session that gave them; else 401.
bool BasicAuthGuard(ResponseWriter& w, Request& r);

// Calls of one API path from one client address allowed in 60 seconds, minus one.
inline constexpr int64_t kRateLimit = 60;

}  // namespace pl::core
