#pragma once
// The vendor's cloud on 127.0.0.1 for tests, over TLS with a certificate the console trusts
// through PALISOR_CA_BUNDLE: the API endpoint answers at "127.0.0.1:<port>", the web endpoint at
// "localhost:<port>" (same server, told apart by the Host header). Replies are scripted per path;
// every request is recorded with its API payload decoded.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/http_types.h"
#include "public/vendor.h"
#include "support/files.h"
#include "support/stub_http_server.h"
#include "support/test_cert.h"

namespace pl::testing {

struct VendorCall {
    std::string host;  // Host header
    std::string path;
    Json body;     // the JSON body as sent
    Json payload;  // API calls: "data" decoded from its hexadecimal query string (a map of texts)
};

class VendorStandin {
public:
    explicit VendorStandin(const std::string& ca_file)
        : ctx_(cert_.ServerContext()), server_([this](const StubRequest& r) { return Answer(r); }, ctx_) {
        WriteText(ca_file, cert_.CertPem());
        setenv("PALISOR_CA_BUNDLE", ca_file.c_str(), 1);
        setenv("PALISOR_VENDOR_API", ApiHost().c_str(), 1);
        setenv("PALISOR_VENDOR_WEB", WebHost().c_str(), 1);
    }
    ~VendorStandin() {
        unsetenv("PALISOR_CA_BUNDLE");
        unsetenv("PALISOR_VENDOR_API");
        unsetenv("PALISOR_VENDOR_WEB");
        SSL_CTX_free(ctx_);
    }

    std::string ApiHost() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    std::string WebHost() const { return "localhost:" + std::to_string(server_.port()); }

    // The raw HTTP reply for a path (default: 404).
    void Reply(const std::string& path, int status, const std::string& body) {
        std::lock_guard lk(mu_);
        replies_[path] = StubReply(status, body, "Content-Type: application/json\r\n");
    }
    // An API success whose data is the value (hexadecimal of its JSON text).
    void ApiOk(const std::string& path, const Json& value) {
        std::string hex;
        static const char* kHex = "0123456789abcdef";
        for (unsigned char c : JsonDump(value)) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        Json r = Json::object();
        r["status"] = true;
        r["data"] = hex;
        Reply(path, 200, JsonDump(r));
    }
    void WebOk(const std::string& path, const Json& res) {
        Json r = Json::object();
        r["success"] = true;
        r["res"] = res;
        Reply(path, 200, JsonDump(r));
    }

    std::vector<VendorCall> Calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<VendorCall> CallsTo(const std::string& path) const {
        std::vector<VendorCall> out;
        for (auto& c : Calls())
            if (c.path == path) out.push_back(c);
        return out;
    }

private:
    std::optional<std::string> Answer(const StubRequest& r) {
        VendorCall call;
        call.host = r.Header("Host");
        call.path = r.target.substr(0, r.target.find('?'));
        auto body = JsonDecode(r.body);
        call.body = body.ok() ? *body : Json();
        if (call.body.is_object() && call.body.contains("data") && call.body["data"].is_string()) {
            std::string hex = call.body["data"].get<std::string>(), text;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            call.payload = Json::object();
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('&', start);
                if (end == std::string::npos) end = text.size();
                const std::string pair = text.substr(start, end - start);
                const size_t eq = pair.find('=');
                auto k = core::QueryUnescape(pair.substr(0, eq));
                auto v = core::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
                call.payload[k.ok() ? *k : pair] = v.ok() ? *v : std::string();
                start = end + 1;
            }
        }
        std::lock_guard lk(mu_);
        calls_.push_back(call);
        auto it = replies_.find(call.path);
        return it == replies_.end() ? StubReply(404, "{}") : it->second;
    }

    TestCert cert_{TestKey::kEcP256};
    SSL_CTX* ctx_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> replies_;
    std::vector<VendorCall> calls_;
    StubHttpServer server_;
};

}  // namespace pl::testing
