#pragma once
// Outgoing HTTP requests (libcurl). Every call makes its own connection (no keep-alive).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl {
class Context;
}

namespace pl::pub {

// Header name -> one value. Names are sent in canonical form ("user-agent" -> "User-Agent").
using HttpHeaders = std::map<std::string, std::string>;

struct HttpResponse {
    long status = 0;
    // Received headers in order, names in canonical form (of the last response when redirected).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // read whole

    // First value of a header (any case), "" when absent.
    std::string Header(std::string_view name) const;
    // Whether the header is present at all (any case), even with an empty value.
    bool HasHeader(std::string_view name) const;
};

struct HttpClient {
    int timeout_seconds = 0;  // limit of the whole exchange; 0: none
    // Hex SHA-256 of the server's certificate (DER). When set, that certificate and no other is
    // accepted, before anything is sent; chain and host name are not looked at (a peer with a
    // certificate of its own making, such as a cluster master).
    std::string pinned_sha256;
    bool verify_tls = true;   // certificate and host name checked (system CAs plus PALISOR_CA_BUNDLE)
    bool follow_redirects = true;
    bool headers_only = false;  // stop once the reply's status and headers are in; the body is not read
    size_t max_body_bytes = 0;  // a longer body ends the request with an error; 0: no limit

    // Sends one request. An invalid method, URL or header gives an error before anything is sent.
    // With a context, cancelling it or passing its deadline ends the request.
    Result<HttpResponse> Do(std::string_view method, const std::string& url, const HttpHeaders& headers = {},
                            std::string_view body = {}, const Context* ctx = nullptr) const;
};

// The end of the error text of a request refused because the server's certificate is not the
// pinned one.
inline constexpr const char* kPinMismatch = "server certificate does not match the pinned fingerprint";

// The pin of the first certificate of a PEM file: hex SHA-256 of its DER form.
Result<std::string> CertificateFileSha256(const std::string& pem_file);

// A client whose whole exchange is limited to the time-out, verifying the server's certificate.
HttpClient GetHttpClient(int timeout_seconds);

// POST with Content-Type "application/json"; the reply body whatever the status code.
Result<std::string> HttpPostJson(const std::string& url, std::string_view body, int timeout_seconds);
// GET; the reply body whatever the status code.
Result<std::string> HttpGet(const std::string& url, int timeout_seconds);

// A request bound to the caller's context. The server's certificate is NOT verified (probes of
// origins and cluster peers with their own certificates). Without followRedirects a 3xx reply is
// given as the response itself.
Result<HttpResponse> RequestRaw(std::string_view method, const std::string& url, int timeout_seconds,
                                const HttpHeaders& headers, std::string_view body, bool follow_redirects,
                                const Context& ctx);

// "content-type" -> "Content-Type"; a name with characters outside the token set is unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace pl::pub
