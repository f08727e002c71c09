#pragma once
// The client of the vendor's cloud: the API endpoint (payloads as hexadecimal query strings,
// the bound account's keys added), the web endpoint (account and server id added to the JSON
// body) and the time endpoint. Every call has a time limit and verifies the server's certificate.
//
// Settings (environment), each with its default:
//   PALISOR_VENDOR_API   host of the API endpoint ("" : no vendor calls are made)
//   PALISOR_VENDOR_WEB   the web endpoint's host names, comma-separated, the first one used to
//                        build URLs (default: the API host)
//   PALISOR_VENDOR_TIME  host of the time endpoint (default: the API host)
//   PALISOR_VENDOR_TOKEN_ACTIVITY, _BLOCK_LOG, _MALICIOUS_IP, _NGINX_ERROR, _CLAIM: the report tokens
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/record.h"
#include "core/response.h"

namespace pl::pub {

// The bound vendor account (./data/.userinfo).
struct PlAccountInfo {
    std::string access_key;
    std::string ip;
    std::string secret_key;
    std::string server_id;
    int64_t uid = 0;
    std::string username;
    PL_RECORD(PlAccountInfo, PL_FIELD(access_key, "access_key"), PL_FIELD(ip, "ip"), PL_FIELD(secret_key, "secret_key"),
              PL_FIELD(server_id, "server_id"), PL_FIELD(uid, "uid"), PL_FIELD(username, "username"))
};

inline constexpr std::string_view kUserInfoFile = "./data/.userinfo";
inline constexpr int kVendorTimeoutSeconds = 60;

// URLs of a path on each endpoint; "" when the host is not set.
std::string VendorApiUrl(std::string_view path);
std::string VendorWebUrl(std::string_view path);
std::string VendorTimeUrl(std::string_view path);
// The web endpoint's accepted host names.
std::vector<std::string> VendorWebHosts();

enum class ReportToken { kActivity, kBlockLog, kMaliciousIp, kNginxError, kClaim };
std::string VendorToken(ReportToken kind);

// The payload as a URL query string, written as lower-case hexadecimal. A value of a kind
// with no text form (null) throws "Unsupported type marshal querystring".
std::string PanelEncrypt(const Json& payload);
// Hexadecimal (either case) to bytes, then JSON.
Result<Json> PanelDecrypt(std::string_view encoded);

// The outcome of a vendor call: a result, or a failure that is either an error or the ready
// re-bind reply (code 2001, status 400) to hand to Fail unchanged.
struct VendorOutcome {
    Json result;
    Err error;
    core::JsonResponsePtr rebind;

    bool ok() const { return !error && !rebind; }
    // The failure as a reply (Fail of the error, or the re-bind reply).
    core::JsonResponsePtr FailReply() const;
};

// Builds, sends and interprets one vendor call; params gets the added entries. A binding login
// (path "/authorization/login" on the API endpoint) stores the returned account (mode 0600).
VendorOutcome PanelRequest(const std::string& url, Json& params, int timeout_seconds = kVendorTimeoutSeconds);

// The bound account through the configuration cache; an empty record when there is none.
PlAccountInfo NewPlAccountInfo();

// The account name masked: three characters, "****", then the characters from the eighth on
// (a name shorter than eight keeps its first three and shows "****").
std::string MaskAccountName(std::string_view name);

// This installation's server id written twice.
std::string ServerIdTwice();

}  // namespace pl::pub
