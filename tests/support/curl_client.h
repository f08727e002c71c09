/*
 * Runs HTTP requests on a single libcurl easy handle and returns each outcome as a value. Get and
 * Post fill in an HttpCall and hand it to Do, which sets the handle up afresh, performs the
 * transfer and lets two static callbacks write the body and headers into the HttpReply. A failed
 * transfer does not throw: it shows in code and error. The handle is shared by all calls of a
 * client, so they must not overlap.
 */
#pragma once
// A small libcurl client for tests of the console's own HTTPS server: one handle per client,
// so that consecutive requests reuse the connection.
#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "support/header_list.h"

namespace pl::testing {

struct HttpReply {
    CURLcode code = CURLE_OK;
    std::string error;
    // Stays 0 when no status line was received, so check code first.
    long status = 0;
    std::string body;
    HeaderList headers;  // of the final reply
    // Connections opened for this request: 0 means that an earlier one was reused.
    long new_connections = 0;

    // An absent field and an empty one both give an empty string; HasHeader tells them apart.
    std::string Header(const std::string& name) const {
        const std::string* v = FindHeader(headers, name);
        return v ? *v : std::string();
    }
    bool HasHeader(const std::string& name) const { return FindHeader(headers, name) != nullptr; }
};

struct HttpCall {
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool send_body = false;
    // Keeps dot segments: without it libcurl sends "/a/../b" as "/b".
    bool path_as_is = false;
    bool tls12_only = false;
    bool tls13_only = false;
    long timeout_seconds = 60;
};

class CurlClient {
public:
    // base: "https://127.0.0.1:port"; ca_file: the server's certificate, trusted as CA, or
    // empty for a server whose certificate is not checked.
    CurlClient(std::string base, std::string ca_file) : base_(std::move(base)), ca_(std::move(ca_file)) {
        h_ = curl_easy_init();
    }
    ~CurlClient() { curl_easy_cleanup(h_); }
    // A copy would hold the same handle and clean it up a second time.
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    HttpReply Do(const HttpCall& c) {
        HttpReply r;
        // Reset drops every option, so a HEAD or a custom method cannot leak into the next
        // request, but it keeps live connections, which is what makes reuse possible.
        curl_easy_reset(h_);
        std::string url = base_ + c.path;
        char err[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        if (!ca_.empty()) {
            // The host name check stays on by default, so the certificate must also cover the host
            // in base_.
            curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
        } else {
            curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, c.timeout_seconds);
        curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, c.path_as_is ? 1L : 0L);
        // The first constant sets the lowest version and the second the highest; both are needed
        // to pin 1.2. For 1.3 the lower bound is enough.
        if (c.tls12_only) curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        if (c.tls13_only) curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
        if (c.method == "HEAD") {
            // Makes libcurl send HEAD and not wait for a body that Content-Length may announce.
            curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
        } else if (c.send_body) {
            // libcurl keeps only the pointer, so c.body must live until the transfer ends. The
            // explicit size lets the body hold zero bytes or be empty.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.data());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
            // POSTFIELDS already implies POST; other methods only replace the verb and keep the
            // body.
            if (c.method != "POST") curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
        } else if (c.method != "GET") {
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
        }
        curl_slist* list = nullptr;
        for (const auto& h : c.headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
        r.code = curl_easy_perform(h_);
        r.error = err;
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
        // The list is used by reference during the transfer, so it is freed only afterwards.
        curl_slist_free_all(list);
        return r;
    }

    HttpReply Get(const std::string& path, std::vector<std::string> headers = {}) {
        HttpCall c;
        c.path = path;
        c.headers = std::move(headers);
        return Do(c);
    }
    HttpReply Post(const std::string& path, std::string body, std::vector<std::string> headers = {}) {
        HttpCall c;
        c.method = "POST";
        c.path = path;
        c.body = std::move(body);
        c.send_body = true;
        c.headers = std::move(headers);
        return Do(c);
    }

private:
    static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
        static_cast<HttpReply*>(ud)->body.append(p, size * n);
        // Any other count would make libcurl abort the transfer with a write error.
        return size * n;
    }
    static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
        auto* r = static_cast<HttpReply*>(ud);
        std::string line(p, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // libcurl passes one line per call, status lines included.
        if (line.rfind("HTTP/", 0) == 0) {
            r->headers.clear();  // a new reply (after 100 Continue)
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            r->headers.emplace_back(line.substr(0, colon), v);
        }
        return size * n;
    }

    std::string base_, ca_;
    CURL* h_ = nullptr;
};

}  // namespace pl::testing
