/*
 * Runs one HTTP exchange per call through libcurl and turns the outcome into a response or an
 * error text. `HttpClient::Do` checks the method, URL and headers, sets up a fresh curl handle and
 * performs the transfer. Meanwhile C callbacks write into a `Transfer` on Do's stack, which points
 * to the response and the optional context. A callback stops a transfer through its return value,
 * so Do reads the flags left in `Transfer` and `Pin` to learn what curl's result code really
 * means. The other request functions only choose client settings and pass the work to Do.
 */
#include "public/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/common/context.h"
#include "core/common/fsutil.h"
#include "core/common/record.h"
#include "core/settings.h"
#include "public/convert.h"
#include "public/validate/url.h"

namespace pl::pub {
namespace {

constexpr const char* kUserAgent = "palisor-console/1.0";

// Plain ranges are used because the answer of isalnum depends on the locale. Bytes from 0x80 up
// fall through to false.
bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool IsToken(std::string_view s) {
    // all_of is true for an empty range, so the empty name needs its own refusal.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A header value may not end the header line early.
bool IsSafeHeaderValue(std::string_view v) {
    // The null byte counts too: header lines reach curl through c_str(), which would cut the value
    // there.
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// libcurl's global set-up has to come before the first handle, and several threads may make their
// first request together. call_once lets one of them run it while the others wait.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between Do and the curl callbacks, which get it as their user pointer. Both
// pointers are borrowed, and ctx may be null. Do fills the first four fields by position, so their
// order matters.
struct Transfer {
    HttpResponse* resp;
    const Context* ctx;
    bool headers_only = false;
    size_t max_body = 0;
    // A deliberate stop after the headers. Do treats the write error that follows as success,
    // unlike body_too_long, which becomes an error.
    bool body_refused = false;
    bool body_too_long = false;
    long last_status = 0;  // of the last status line seen
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->headers_only) {
        t->body_refused = true;
        return 0;  // ends the transfer
    }
    // The test comes before the append, so the stored body never passes the limit: with a limit of
    // 10 and 8 bytes held, a chunk of 3 is refused whole. When curl decodes gzip, the decoded
    // bytes are the ones counted.
    if (t->max_body && t->resp->body.size() + size * n > t->max_body) {
        t->body_too_long = true;
        return 0;  // ends the transfer
    }
    t->resp->body.append(data, size * n);
    return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->resp->headers.clear();  // a new response (redirect or interim reply) starts
        const auto sp = line.find(' ');
        // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404.
        // A status line without a space gives 0.
        t->last_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    // Interim replies such as 100 also end with an empty line, and the floor of 200 lets them
    // pass. Returning 0 for a line that had bytes makes curl stop at once, without waiting for a
    // first body byte.
    if (line.empty() && t->headers_only && t->last_status >= 200) {
        t->body_refused = true;  // the final reply's headers are complete
        return 0;
    }
    const auto colon = line.find(':');
    // The blank separator and other lines without a colon are skipped. The full length must still
    // be returned, since curl takes any other count as a failure.
    if (colon == std::string_view::npos) return size * n;
    // The split is at the first colon, so a value may hold more of them: "X-Peer: a:80" keeps
    // "a:80".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp->headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
    return size * n;
}

// curl calls this regularly, even while no data arrives, which is how a cancelled context ends a
// stalled transfer. A non-zero return aborts it, and Do then reports the context's error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx && t->ctx->Done() ? 1 : 0;
}

// Hex SHA-256 of a certificate's DER form; empty when there is none.
std::string CertificateSha256(X509* cert) {
    if (!cert) return {};
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it must go back through
    // OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return {};
    std::string hex = StringSha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    return hex;
}

// The pinned certificate check: replaces the chain check of every handshake of the transfer.
struct Pin {
    std::string sha256;  // lower-case hex
    bool mismatch = false;
};

// Stands in for OpenSSL's chain check, so 1 accepts the peer and 0 fails the handshake before the
// request is sent. A missing certificate hashes to an empty text, which can't match because Do
// installs this callback only for a non-empty pin. The mismatch flag lets Do give kPinMismatch
// instead of a general TLS error.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
    auto* pin = static_cast<Pin*>(arg);
    if (CertificateSha256(X509_STORE_CTX_get0_cert(store)) == pin->sha256) return 1;
    pin->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // Do switches curl's own peer check off for a pinned request. Peer verification must be turned
    // on again here, or a failed pin would not end the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, arg);
    return CURLE_OK;
}

// Builds the start of an error text: "POST" and a URL become `Post "<url>": `. The size test keeps
// begin() + 1 valid for an empty method.
std::string Lead(std::string_view method, const std::string& url) {
    std::string m(method);
    if (m.size() > 1) std::transform(m.begin() + 1, m.end(), m.begin() + 1, [](unsigned char c) { return std::tolower(c); });
    return m + " \"" + url + "\": ";
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (detail::EqualFoldAscii(k, name)) return v;
    return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return detail::EqualFoldAscii(h.first, name); });
}

std::string CanonicalHeaderKey(std::string_view name) {
    if (!IsToken(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (auto& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

Result<HttpResponse> HttpClient::Do(std::string_view method, const std::string& url, const HttpHeaders& headers,
                                    std::string_view body, const Context* ctx) const {
    if (method.empty()) method = "GET";
    if (!IsToken(method)) return Err("http: invalid method \"" + std::string(method) + "\"");
    auto parsed = validate::ParseUrl(url);
    if (!parsed) return Err("parse \"" + url + "\": " + parsed.err().Error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return Err(Lead(method, url) + "unsupported protocol scheme \"" + parsed->scheme + "\"");
    if (parsed->host.empty()) return Err(Lead(method, url) + "no host in request URL");
    for (const auto& [k, v] : headers) {
        if (!IsToken(k)) return Err("http: invalid header field name \"" + k + "\"");
        if (!IsSafeHeaderValue(v)) return Err("http: invalid header field value for \"" + k + "\"");
    }
    // A context that is already over ends the call before any connection is made.
    if (ctx && ctx->Done()) return Err(Lead(method, url) + ctx->Error().Error());

    GlobalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Err(Lead(method, url) + "cannot start a transfer");
    CURL* h = curl.get();

    HttpResponse resp;
    Transfer t{&resp, ctx, headers_only, max_body_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Header list: the caller's, in canonical form, plus our defaults where the caller set none.
    std::vector<std::string> lines;
    auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    bool has_ct = false, has_ua = false, has_ae = false, has_conn = false;
    for (const auto& [k, v] : headers) {
        const std::string name = CanonicalHeaderKey(k);
        has_ct |= name == "Content-Type";
        has_ua |= name == "User-Agent";
        has_ae |= name == "Accept-Encoding";
        has_conn |= name == "Connection";
        // "Name;" sends a header with an empty value ("Name:" would remove it).
        add(v.empty() ? name + ";" : name + ": " + v);
    }
    if (!has_ct) add("Content-Type:");  // libcurl would add a form type to bodies
    if (!has_ua) add(std::string("User-Agent: ") + kUserAgent);
    if (!has_conn) add("Connection: close");
    // A name with nothing after the colon removes curl's own header. Without this, curl may send
    // "Expect: 100-continue" with larger bodies and wait for an interim reply.
    add("Expect:");
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        // On failure curl returns null and leaves the old list alone. Keeping the result in `next`
        // means the lines added so far can still be freed.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            return Err(Lead(method, url) + "out of memory");
        }
        list = next;
    }
    // curl keeps the pointer and doesn't copy the list, so the guard must live past
    // curl_easy_perform.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The scheme test above sees only the first URL. This one covers the targets of redirects.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // Setting this option also makes curl decode the reply. A caller who sends an Accept-Encoding
    // of their own gets the body still encoded.
    if (!has_ae) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    }
    Pin pin;
    if (!pinned_sha256.empty()) {
        for (char c : pinned_sha256) pin.sha256.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        // A resumed TLS session doesn't present the certificate again, so VerifyPinned would have
        // nothing to compare. Without the cache every handshake is a full one.
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin);
    } else if (verify_tls) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The extra bundle joins the system's certificates (still read from the CA directory).
        const std::string bundle = settings::CaBundle();
        if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    // The shorter of the client's time-out and the context's deadline applies. With 30 seconds set
    // and 1200 ms left in the context, the limit is 1200 and deadline_binds is true.
    long timeout_ms = timeout_seconds > 0 ? static_cast<long>(timeout_seconds) * 1000 : 0;
    bool deadline_binds = false;  // the context's deadline, not our own time-out, ends the transfer
    if (ctx) {
        if (auto deadline = ctx->Deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
            // curl reads 0 as no limit, so a deadline that has just passed becomes 1 ms.
            if (left < 1) left = 1;
            if (timeout_ms == 0 || left < timeout_ms) {
                timeout_ms = static_cast<long>(left);
                deadline_binds = true;
            }
        }
    }
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

    if (method == "HEAD") {
        // Tells curl not to wait for a body, which a HEAD reply lacks even when it has a
        // Content-Length. A body given by the caller is not sent.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !body.empty()) {
        // The explicit size is needed because the view need not end in a null byte and may contain
        // some. curl doesn't copy the data, so it must stay valid until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // POSTFIELDS turns the request into a POST. This puts the caller's verb back, for example
        // PUT with a body. curl copies the string, so a temporary will do.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    // Checked first because the stop in OnBody shows up as a plain write error, whose text
    // wouldn't mention the limit.
    if (t.body_too_long)
        return Err(Lead(method, url) + "reply body larger than " + std::to_string(max_body_bytes) + " bytes");
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body_refused)) {
        if (pin.mismatch) return Err(Lead(method, url) + kPinMismatch);
        if (ctx && ctx->Done()) return Err(Lead(method, url) + ctx->Error().Error());
        // The remaining time was rounded down to whole milliseconds, so curl's timer can fire just
        // before the context counts as done. The flag still gives the deadline error in that case.
        if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds) return Err(Lead(method, url) + kDeadlineExceeded);
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) why = "timeout: " + why;
        return Err(Lead(method, url) + why);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (resp.status == 0 && t.body_refused) resp.status = t.last_status;
    // A 404 or 500 is a successful result here. Errors mean that no usable reply arrived.
    return resp;
}

Result<std::string> CertificateFileSha256(const std::string& pem_file) {
    auto pem = common::ReadFile(pem_file);
    if (!pem) return pem.err();
    // The BIO reads straight from the bytes in `pem`, which must outlive it. Being declared
    // earlier, `pem` is destroyed later.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
    if (!bio) return Err("out of memory");
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return Err("no certificate in " + pem_file);
    // Uses the same function as VerifyPinned, so the result can serve directly as pinned_sha256.
    return CertificateSha256(cert.get());
}

HttpClient GetHttpClient(int timeout_seconds) {
    HttpClient c;
    c.timeout_seconds = timeout_seconds;
    return c;
}

Result<std::string> HttpPostJson(const std::string& url, std::string_view body, int timeout_seconds) {
    auto r = GetHttpClient(timeout_seconds).Do("POST", url, {{"Content-Type", "application/json"}}, body);
    // Only a failed exchange takes this path. The status is dropped, so a caller who must tell 200
    // from 500 needs Do itself.
    if (!r) return r.err();
    return std::move(r->body);
}

Result<std::string> HttpGet(const std::string& url, int timeout_seconds) {
    auto r = GetHttpClient(timeout_seconds).Do("GET", url);
    if (!r) return r.err();
    return std::move(r->body);
}

Result<HttpResponse> RequestRaw(std::string_view method, const std::string& url, int timeout_seconds,
                                const HttpHeaders& headers, std::string_view body, bool follow_redirects,
                                const Context& ctx) {
    HttpClient c;
    c.timeout_seconds = timeout_seconds;
    c.verify_tls = false;
    c.follow_redirects = follow_redirects;
    return c.Do(method, url, headers, body, &ctx);
}

}  // namespace pl::pub
