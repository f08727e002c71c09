#pragma once
// A browser for tests of the console over HTTPS: one connection, the session cookie the console
// sets, the token it gave, and a client address of its own (X-Forwarded-For).
#include <string>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "support/curl_client.h"

namespace pl::testing {

// One browser: its client address, its session cookie and its token.
class Browser {
public:
    Browser(const std::string& base, const std::string& ca, std::string ip) : client_(base, ca), ip(std::move(ip)) {}

    HttpReply Call(const std::string& method, const std::string& path, const std::string& body = {},
                   std::vector<std::string> headers = {}) {
        HttpCall c;
        c.method = method;
        c.path = path;
        if (method != "GET") {
            c.body = body;
            c.send_body = true;
            headers.push_back("Content-Type: application/json");
        }
        if (!ip.empty()) headers.push_back("X-Forwarded-For: " + ip);
        if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
        if (!token.empty()) headers.push_back("Authorization: pl " + token);
        c.headers = std::move(headers);
        HttpReply r = client_.Do(c);
        std::string set = r.Header("Set-Cookie");
        if (!set.empty()) cookie = set.substr(0, set.find(';'));
        return r;
    }
    HttpReply Post(const std::string& path, const Json& body, std::vector<std::string> headers = {}) {
        return Call("POST", path, JsonDump(body), std::move(headers));
    }
    HttpReply Get(const std::string& path, std::vector<std::string> headers = {}) {
        return Call("GET", path, {}, std::move(headers));
    }

    CurlClient client_;
    std::string ip;
    std::string cookie;
    std::string token;
};

}  // namespace pl::testing
