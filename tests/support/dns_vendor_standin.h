/*
 * Serves two signed DNS APIs from a stub HTTP server, whose requests all go to the subclass's
 * Answer. Answer rebuilds the expected signature from the request, then either counts a refusal or
 * passes the action and its parameters to Dispatch, which logs the call and asks the handler. The
 * subclass wraps the result in its vendor's reply format. Log, handler and refusal count share one
 * mutex, so a test can read or replace them while requests are served.
 */
#pragma once
// Loopback stand-ins of the two DNS vendors' APIs. Each checks the request's signature with the
// secret it was given (its own computation, from what arrived on the wire), refuses a bad one
// as the vendor does, records the calls it accepted and answers them through the test's handler.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/base64.h"
#include "core/common/json.h"
#include "support/stub_http_server.h"

namespace pl::testing {

struct DnsCall {
    std::string action;
    Json params;  // DNSPod: the JSON body; Aliyun: the form fields without the common ones
};

// The action's answer: the response fields, or an error {code, message}.
struct DnsAnswer {
    Json fields = Json::object();
    // An empty error_code means success; otherwise fields are ignored in the reply.
    std::string error_code, error_message;
    static DnsAnswer Ok(Json f) { return {std::move(f), "", ""}; }
    static DnsAnswer Error(std::string code, std::string message) { return {Json::object(), std::move(code), std::move(message)}; }
};
using DnsHandler = std::function<DnsAnswer(const DnsCall&)>;

namespace dnsstandin {
inline std::string HexOf(const std::string& raw) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // The unsigned type matters: a byte such as 0xAB must index digits 10 and 11 ("ab"), not go
    // negative in the shift.
    for (unsigned char c : raw) s += std::string{d[c >> 4], d[c & 15]};
    return s;
}
// Returns raw bytes, 20 for SHA-1 and 32 for SHA-256, because the result may serve as the key of
// the next round.
inline std::string Mac(const EVP_MD* md, const std::string& key, const std::string& msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}
inline std::string Sha256(const std::string& s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return HexOf(std::string(reinterpret_cast<char*>(md), sizeof md));
}
// Form decoding: "a%20b+c" gives "a b c". A percent sign with fewer than two characters after it
// is kept as it is.
inline std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}
// Leaves only the RFC 3986 unreserved characters bare, so a space becomes %20, never "+". Hex
// digits are upper case, since the signature covers this exact text.
inline std::string Escape(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold the percent sign, two digits and the terminating zero.
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}
}  // namespace dnsstandin

class DnsVendorStandin {
public:
    DnsVendorStandin(std::string secret_id, std::string secret_key, DnsHandler handler)
        : id_(std::move(secret_id)), key_(std::move(secret_key)), handler_(std::move(handler)),
          server_([this](const StubRequest& r) { return Answer(r); }) {}
    virtual ~DnsVendorStandin() = default;

    std::string Url() const { return server_.Url(""); }
    std::vector<DnsCall> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<DnsCall> Calls(const std::string& action) const {
        std::vector<DnsCall> out;
        // Filters a copy, so the lock is not held during the loop.
        for (auto& c : Calls())
            if (c.action == action) out.push_back(c);
        return out;
    }
    int Refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }
    void SetHandler(DnsHandler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }

protected:
    virtual std::string Answer(const StubRequest& r) = 0;
    // Called only after the signature has passed. The call is logged before the handler runs, so
    // it counts even when the handler answers with an error.
    DnsAnswer Dispatch(DnsCall call) {
        DnsHandler h;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            // The handler is copied and then run outside the lock, so it may itself use Calls or
            // SetHandler without a deadlock.
            h = handler_;
        }
        return h ? h(call) : DnsAnswer::Error("InvalidAction", "no handler");
    }
    void CountRefusal() {
        std::lock_guard lock(mu_);
        ++refused_;
    }

    std::string id_, key_;

private:
    mutable std::mutex mu_;
    DnsHandler handler_;
    std::vector<DnsCall> calls_;
    int refused_ = 0;
    // Declared last: it is built after the members its callback uses and destroyed before them.
    StubHttpServer server_;
};

// DNSPod: JSON POST, TC3-HMAC-SHA256 over content-type, host and x-tc-action.
class TencentDnsStandin final : public DnsVendorStandin {
public:
    using DnsVendorStandin::DnsVendorStandin;

private:
    std::string Answer(const StubRequest& r) override {
        auto reply = [](const Json& resp) { return StubReply(200, JsonDump(Json{{"Response", resp}}), "Content-Type: application/json\r\n"); };
        const std::string action = r.Header("X-TC-Action");
        const std::string ts = r.Header("X-TC-Timestamp");
        std::string lower = action;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string auth = r.Header("Authorization");
        const auto cred = auth.find("Credential=" + id_ + "/");
        // Skips "Credential=" (11 characters), the id and the slash, then takes the ten characters
        // of the date. With the id "abc" that starts at cred + 15. Date and timestamp come from
        // the request, so no clock is involved.
        std::string date = cred == std::string::npos ? "" : auth.substr(cred + 12 + id_.size(), 10);
        // The fixed parts are the method, the path and an empty query. Only the action is
        // lower-cased here; the handler gets it as sent.
        const std::string canonical = "POST\n/\n\ncontent-type:" + r.Header("Content-Type") + "\nhost:" + r.Header("Host") +
                                      "\nx-tc-action:" + lower + "\n\ncontent-type;host;x-tc-action\n" + dnsstandin::Sha256(r.body);
        const std::string scope = date + "/dnspod/tc3_request";
        const std::string sts = "TC3-HMAC-SHA256\n" + ts + "\n" + scope + "\n" + dnsstandin::Sha256(canonical);
        // Each round's raw output keys the next: date, service, then the closing word. Only the
        // final signature is turned into hex.
        std::string k = dnsstandin::Mac(EVP_sha256(), "TC3" + key_, date);
        k = dnsstandin::Mac(EVP_sha256(), k, "dnspod");
        k = dnsstandin::Mac(EVP_sha256(), k, "tc3_request");
        const std::string want = "TC3-HMAC-SHA256 Credential=" + id_ + "/" + scope +
                                 ", SignedHeaders=content-type;host;x-tc-action, Signature=" +
                                 dnsstandin::HexOf(dnsstandin::Mac(EVP_sha256(), k, sts));
        // The whole Authorization value is compared, so its spacing and the order of its parts
        // must match too.
        if (cred == std::string::npos || auth != want || r.Header("X-TC-Version") != "2021-03-23") {
            CountRefusal();
            return reply(Json{{"Error", {{"Code", "AuthFailure.SignatureFailure"}, {"Message", "签名错误"}}}, {"RequestId", "r-0"}});
        }
        auto params = JsonDecode(r.body);
        // A body that is not valid JSON still reaches the handler, with null parameters.
        DnsAnswer a = Dispatch({action, params.ok() ? *params : Json()});
        Json resp = a.fields;
        if (!a.error_code.empty()) resp = Json{{"Error", {{"Code", a.error_code}, {"Message", a.error_message}}}};
        resp["RequestId"] = "r-1";
        // Errors also travel with HTTP status 200; the Error object inside Response marks them.
        return reply(resp);
    }
};

// Alibaba Cloud DNS: form POST, RPC signature (HMAC-SHA1 of the sorted, encoded fields).
class AliyunDnsStandin final : public DnsVendorStandin {
public:
    using DnsVendorStandin::DnsVendorStandin;

private:
    std::string Answer(const StubRequest& r) override {
        std::map<std::string, std::string> form;
        size_t start = 0;
        // With <=, an empty body or a trailing "&" yields one last empty pair, which has no "="
        // and is skipped.
        while (start <= r.body.size()) {
            size_t amp = r.body.find('&', start);
            std::string pair = r.body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            auto eq = pair.find('=');
            // Splitting comes before decoding, so an encoded "&" or "=" stays part of its value. A
            // repeated name keeps its last value.
            if (eq != std::string::npos) form[dnsstandin::Unescape(pair.substr(0, eq))] = dnsstandin::Unescape(pair.substr(eq + 1));
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        const std::string sig = form["Signature"];
        // The signature cannot cover itself, so it must go before the canonical text is built.
        form.erase("Signature");
        std::string canonical;
        // The map supplies the sorted order that the signature requires.
        for (const auto& [k, v] : form) canonical += (canonical.empty() ? "" : "&") + dnsstandin::Escape(k) + "=" + dnsstandin::Escape(v);
        const std::string want = common::Base64StdEncode(
            dnsstandin::Mac(EVP_sha1(), key_ + "&", "POST&%2F&" + dnsstandin::Escape(canonical)));
        auto error = [](int status, const std::string& code, const std::string& message) {
            return StubReply(status, JsonDump(Json{{"Code", code}, {"Message", message}, {"RequestId", "r-0"}, {"Recommend", "https://example.invalid/diag"}}));
        };
        // Looking up a missing field here adds an empty entry, which is harmless to the signature
        // because it is already computed.
        if (sig.empty() || sig != want || form["AccessKeyId"] != id_ || form["SignatureMethod"] != "HMAC-SHA1" ||
            form["Version"] != "2015-01-09") {
            CountRefusal();
            return error(400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation.");
        }
        // Form values stay strings: TTL=600 reaches the handler as "600".
        Json params = Json::object();
        for (const auto& [k, v] : form)
            if (k != "Action" && k != "Format" && k != "Version" && k != "AccessKeyId" && k != "SignatureMethod" &&
                k != "SignatureVersion" && k != "SignatureNonce" && k != "Timestamp")
                params[k] = v;
        DnsAnswer a = Dispatch({form["Action"], params});
        if (!a.error_code.empty()) return error(400, a.error_code, a.error_message);
        Json body = a.fields;
        body["RequestId"] = "r-1";
        return StubReply(200, JsonDump(body), "Content-Type: application/json\r\n");
    }
};

}  // namespace pl::testing
