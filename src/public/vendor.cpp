/*
 * Builds the addresses of the vendor's endpoints and carries one call from request to outcome.
 * PanelRequest reads the account file, picks the API or web form by comparing the URL's host with
 * the settings, adds the account's keys, posts JSON and turns the reply into a result, an error or
 * a re-bind reply. On the API form an object in "data" leaves through PanelEncrypt, and a
 * successful answer comes back through PanelDecrypt. A login stores the returned account with
 * StoreAccount, and later calls read it from that file.
 */
#include "public/vendor.h"

#include <sys/stat.h>

#include <cmath>

#include "core/authorization/server_id.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/http_types.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "public/convert.h"
#include "public/http.h"

namespace pl::pub {
namespace {

constexpr std::string_view kLoginPath = "/authorization/login";
constexpr const char* kNeedBinding = "此功能需要绑定Palisor账号，请先绑定Palisor账号";
// PanelRequest also searches the vendor's replies for this text, so a change of wording here
// changes which failures ask for a new binding.
constexpr const char* kBindingExpired = "绑定信息已失效，请重新绑定Palisor账号";

std::string BaseUrl(const std::string& host) {
    if (host.empty()) return {};
    // A host with no scheme gets https, one with a scheme keeps it. Trailing slashes go because
    // the callers append a path that begins with one.
    std::string base = host.find("://") == std::string::npos ? "https://" + host : host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = common::TrimSpace(std::string_view(text).substr(start, end - start));
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

// The host part (with any port) of a URL, or of a bare host setting.
std::string HostOf(const std::string& url) {
    size_t b = url.find("://");
    b = b == std::string::npos ? 0 : b + 3;
    const size_t e = url.find_first_of("/?#", b);
    return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

struct ParsedUrl {
    std::string host, path;
};

Result<ParsedUrl> ParseUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    // The URL builders below return an empty string when no host is set, and that case ends here
    // with its own message.
    if (url.empty()) return Err("Palisor云服务地址未设置");
    if (scheme == std::string::npos || scheme == 0) return Err("parse \"" + url + "\": missing protocol scheme");
    ParsedUrl u;
    u.host = HostOf(url);
    if (u.host.empty()) return Err("parse \"" + url + "\": missing host");
    // With a five-letter scheme and the host "h:8443" (6 characters) the path starts at 5 + 3 + 6
    // = 14; a query or fragment is cut off.
    const size_t p = scheme + 3 + u.host.size();
    const size_t q = url.find_first_of("?#", p);
    u.path = url.substr(p, q == std::string::npos ? std::string::npos : q - p);
    return u;
}

std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Uid 0 means that no account has been read, so the text asks for a first binding rather than a
// new one.
core::JsonResponsePtr Rebind(int64_t uid) {
    return core::CreateJsonResponse(2001, Json(uid == 0 ? kNeedBinding : kBindingExpired), 400);
}

std::string ValueText(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(static_cast<int64_t>(v.get<uint64_t>()));
        case Json::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            return std::to_string(static_cast<int64_t>(d));
        }
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            return std::string(b.begin(), b.end());
        }
        case Json::value_t::array:
        case Json::value_t::object: return JsonDump(v);
        default: ThrowPanic("Unsupported type marshal querystring");
    }
}

// The account file holds the secret key: owner-only, and the configuration cache drops its copy.
Err StoreAccount(const std::string& file, const Json& value) {
    if (!value.is_object()) {
        auto text = JsonEncodeIndent(value);
        if (!text.ok()) return text.err();
        return common::WriteFileAtomic(file, *text, 0600);
    }
    // The file has mode 0600 before the account is handed to Wconfigfile, so the rights are not
    // narrowed only after the secret key is in it.
    if (!common::PathExists(file)) {
        if (auto e = common::WriteFileAtomic(file, "{}", 0600)) return e;
    } else if (chmod(file.c_str(), 0600) != 0) {
        return Err::FromErrno(file);
    }
    return core::Wconfigfile(kUserInfoFile, value);
}

}  // namespace

std::string VendorApiUrl(std::string_view path) {
    const std::string base = BaseUrl(settings::VendorApi());
    return base.empty() ? std::string() : base + std::string(path);
}
std::vector<std::string> VendorWebHosts() { return SplitList(settings::Get("PALISOR_VENDOR_WEB", "")); }
std::string VendorWebUrl(std::string_view path) {
    auto hosts = VendorWebHosts();
    return hosts.empty() ? std::string() : BaseUrl(hosts.front()) + std::string(path);
}
std::string VendorTimeUrl(std::string_view path) {
    const std::string base = BaseUrl(settings::Get("PALISOR_VENDOR_TIME", settings::VendorApi()));
    return base.empty() ? std::string() : base + std::string(path);
}

std::string VendorToken(ReportToken kind) {
    switch (kind) {
        case ReportToken::kActivity: return settings::Get("PALISOR_VENDOR_TOKEN_ACTIVITY", "Qm9hcmQ3c2l0ZXNBY3Rpdml0eVJlcG9y");
        case ReportToken::kBlockLog: return settings::Get("PALISOR_VENDOR_TOKEN_BLOCK_LOG", "QmxvY2tMb2dSZXBvcnRUb2tlbjIwMjQx");
        case ReportToken::kMaliciousIp: return settings::Get("PALISOR_VENDOR_TOKEN_MALICIOUS_IP", "TWFsaWNpb3VzSXBMaXN0VG9rZW4yMDI0");
        case ReportToken::kNginxError: return settings::Get("PALISOR_VENDOR_TOKEN_NGINX_ERROR", "TmdpbnhFcnJvclJlcG9ydFRva2VuMjAy");
        case ReportToken::kClaim: return settings::Get("PALISOR_VENDOR_TOKEN_CLAIM", "RmVhdHVyZVJlcXVlc3RUZXh0VG9rZW4y");
    }
    return {};
}

// No key is involved: {"a":1} becomes "a=1" and then "613d31". A payload that is not an object
// gives an empty string.
std::string PanelEncrypt(const Json& payload) {
    std::string joined;
    if (payload.is_object()) {
        for (const auto& [k, v] : payload.items()) {
            if (!joined.empty()) joined += '&';
            joined += core::QueryEscape(k) + "=" + core::QueryEscape(ValueText(v));
        }
    }
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(joined.size() * 2);
    for (unsigned char c : joined) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Not the inverse of PanelEncrypt, which writes a query string: replies carry JSON, so "7b7d"
// becomes "{}".
Result<Json> PanelDecrypt(std::string_view encoded) {
    if (encoded.size() % 2) return Err("encoding/hex: odd length hex string");
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string raw;
    raw.reserve(encoded.size() / 2);
    for (size_t i = 0; i < encoded.size(); i += 2) {
        const int h = nib(encoded[i]), l = nib(encoded[i + 1]);
        if (h < 0 || l < 0) return Err("encoding/hex: invalid byte in hex string");
        raw += static_cast<char>(h * 16 + l);
    }
    return JsonDecode(raw);
}

// For use when ok() is false; a re-bind reply takes precedence over the error.
core::JsonResponsePtr VendorOutcome::FailReply() const { return rebind ? rebind : core::Fail(error); }

std::string ServerIdTwice() {
    const std::string sid = authorization::SID();
    return sid + sid;
}

VendorOutcome PanelRequest(const std::string& url, Json& params, int timeout_seconds) {
    VendorOutcome out;
    auto parsed = ParseUrl(url);
    if (!parsed.ok()) {
        out.error = parsed.err();
        return out;
    }
    if (!params.is_object()) params = Json::object();

    PlAccountInfo account;
    const std::string account_file = common::AbsPath(kUserInfoFile);
    // Without the file, or when it cannot be read, the account stays empty with uid 0 and the call
    // goes on, which a first login depends on. A file that is read but does not parse stops the
    // call.
    if (common::PathExists(account_file)) {
        if (auto text = common::ReadFile(account_file); text.ok()) {
            auto doc = JsonDecode(*text);
            if (!doc.ok()) {
                out.error = doc.err();
                return out;
            }
            if (auto e = MapToStruct(*doc, account)) {
                out.error = e;
                return out;
            }
        }
    }

    const std::string& host = parsed->host;
    // The path holds no query at this point, so a login is recognised whatever its case or
    // parameters.
    const bool is_login = Lower(parsed->path) == kLoginPath;
    bool web = false;
    // Hosts are compared with their ports and their case as written. A host named in both settings
    // counts as web, since that branch is tested first.
    for (const auto& h : VendorWebHosts())
        if (HostOf(h) == host) web = true;
    const std::string api_host = HostOf(BaseUrl(settings::VendorApi()));
    if (web) {
        params["uid"] = account.uid;
        params["access_key"] = account.access_key;
        params["serverid"] = ServerIdTwice();
    } else if (!api_host.empty() && host == api_host) {
        if (!params.contains("data")) params["data"] = Json::object();
        // Data that is already text or an array goes out as given, and no keys are added. This
        // includes params from an earlier call, whose data has been encoded.
        if (params["data"].is_object()) {
            // A copy: entries added to params may move the members of its map.
            Json data = params["data"];
            data["secret_key"] = account.secret_key;
            data["serverid"] = ServerIdTwice();
            // Only a login has its password replaced by the MD5 digest. This must come before
            // PanelEncrypt, after which data is one string.
            if (is_login && data.contains("password") && data["password"].is_string())
                data["password"] = StringMd5(data["password"].get<std::string>());
            params["access_key"] = account.access_key;
            params["data"] = PanelEncrypt(data);
            // Without a bound account the access key is empty, and 48 letters k go in its place.
            if (params["access_key"] == "") params["access_key"] = std::string(48, 'k');
        }
    } else {
        // A host outside the settings ends here, before a request is made, so the account's keys
        // are not added for it.
        out.error = Err("不支持的域名：" + host);
        return out;
    }

    auto body = JsonEncode(params);
    if (!body.ok()) {
        out.error = body.err();
        return out;
    }
    auto reply = GetHttpClient(timeout_seconds).Do("POST", url, {{"Content-Type", "application/json"}}, *body);
    if (!reply.ok()) {
        out.error = reply.err();
        return out;
    }
    // Statuses below 500 go on to the decoding, because the body or a 401 decides there what kind
    // of failure it is.
    if (reply->status >= 500) {
        logging::Info("请求", url, "发生错误：", reply->body);
        out.error = Err("请求过程发生错误: Server Internal Error");
        return out;
    }
    auto decoded = JsonDecode(reply->body);
    if (!decoded.ok()) {
        out.error = decoded.err();
        return out;
    }
    // A reply that is not an object becomes an empty one, so the lookups below yield null. The
    // lookup tests contains first because operator[] on a const object requires the key to exist.
    const Json r = decoded->is_object() ? *decoded : Json::object();
    auto member = [&r](const char* key) { return r.contains(key) ? r[key] : Json(); };

    if (!web) {
        if (member("status") == true) {
            const Json d = member("data");
            auto value = PanelDecrypt(d.is_string() ? d.get<std::string>() : std::string());
            if (!value.ok()) {
                out.error = value.err();
                return out;
            }
            if (is_login) {
                // The store comes before the move of the value below. If it fails, the login is
                // reported as failed although the vendor accepted it.
                if (auto e = StoreAccount(account_file, *value)) {
                    out.error = e;
                    return out;
                }
            }
            out.result = std::move(*value);
            return out;
        }
        // This endpoint asks for a new binding by an error number; the web endpoint does so by
        // status 401 or by the text of its answer.
        if (InterfaceToInt64(member("err_no")) == 2001) {
            out.rebind = Rebind(account.uid);
            return out;
        }
        out.error = Err(InterfaceToString(member("msg")));
        return out;
    }
    if (member("success") == true) {
        out.result = member("res");
        return out;
    }
    if (reply->status == 401) {
        out.rebind = Rebind(account.uid);
        return out;
    }
    const Json res = member("res");
    if (!res.is_string()) {
        out.error = Err("请求失败");
        return out;
    }
    const std::string text = res.get<std::string>();
    if (text.find("请先登录") != std::string::npos || text.find(kBindingExpired) != std::string::npos) {
        out.rebind = Rebind(account.uid);
        return out;
    }
    out.error = Err(text);
    return out;
}

PlAccountInfo NewPlAccountInfo() {
    PlAccountInfo info;
    auto doc = core::Rconfigfile(kUserInfoFile);
    if (!doc.ok()) {
        // No file simply means that no account is bound, which is not worth a log line.
        if (common::PathExists(common::AbsPath(kUserInfoFile))) logging::Info("获取Palisor账号信息失败：", doc.err());
        return info;
    }
    if (auto e = MapToStruct(*doc, info)) {
        logging::Info("获取Palisor账号信息失败：", e);
        return PlAccountInfo();
    }
    return info;
}

std::string MaskAccountName(std::string_view name) {
    // Positions count bytes: "username01" gives "use****e01", and "abcd" gives "abc****".
    if (name.size() < 8) return std::string(name.substr(0, 3)) + "****";
    return std::string(name.substr(0, 3)) + "****" + std::string(name.substr(7));
}

}  // namespace pl::pub
