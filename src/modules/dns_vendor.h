#pragma once
// DNS vendor accounts and calls: the wrapped key pairs of dns_info, the signed API calls of
// Alibaba Cloud DNS (RPC style, HMAC-SHA1) and DNSPod (TC3-HMAC-SHA256), and the record and
// domain operations the wafmaster routes and the one-key records use. Calls go only to the
// configured endpoints; an endpoint or region named in a request is never used.
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"
#include "types/dns.h"

namespace pl::modules::dns {

// The member of an object, or null when it is absent or v is no object (never inserts).
const Json& At(const Json& v, const char* key);

// Endpoints (settings PALISOR_ALIYUN_DNS_ENDPOINT and PALISOR_TENCENT_DNS_ENDPOINT): a URL with
// scheme; the default is the vendor's public API host.
std::string AliyunEndpoint();
std::string TencentEndpoint();
inline constexpr int kVendorTimeoutSeconds = 60;

// The key that wraps the stored secrets: the setting PALISOR_DNS_WRAP_KEY (16 ASCII letters and
// digits) when set, else ./data/.dns_wrap_key, drawn on first use and kept 0600.
Result<std::string> WrapKey();
Result<types::ApiKey> EncryptApiKey(const types::ApiKey& key);
Result<types::ApiKey> DecryptApiKey(const types::ApiKey& key);

// The unwrapped account of a vendor ("规则名称[<display name>]不存在" when none).
Result<types::ApiKey> GetApiKey(const std::string& name);
std::string DisplayName(const std::string& name);

// Outcome of one vendor call. api_error: the vendor answered with an error (DNSPod: also when it
// could not be reached); otherwise err is an other error. Aliyun's error data is the answer's
// text (a JSON object when the vendor answered).
struct VendorReply {
    Json body;  // DNSPod: {"Response": {...}}; Aliyun: {"headers", "statusCode", "body"}
    Err err;
    bool api_error = false;
    std::string data;
    bool ok() const { return !err; }
    // The action's response fields (DNSPod's Response, Aliyun's body).
    const Json& Fields() const;
};

// Signed calls with the account's pair. Parameters are the action's fields.
VendorReply TencentCall(const types::ApiKey& key, const std::string& action, const Json& params);
VendorReply AliyunCall(const types::ApiKey& key, const std::string& action,
                       const std::map<std::string, std::string>& params);

// DNSPod record operations with the stored "tencent" account.
VendorReply GetTencentDnsRecord(const std::string& domain);
// A failure to read the answer is raised as a fault (the caller's request ends with 500).
Err CreateTencentRecord(const types::DnsRecord& record);
Err ModifyTencentRecord(const types::DnsRecord& record);

// Alibaba Cloud record operations; errors carry the vendor's message.
Result<Json> GetAliyunDnsRecord(const std::string& domain);  // body of the first 500 records
Err CreateAliyunRecord(const types::ApiKey& key, const types::DnsRecord& record);
Err ModifyAliyunRecord(const std::string& record_id, const types::DnsRecord& record);
Err ModifyAliyunRecordStatus(const types::ApiKey& key, const std::string& record_id, const std::string& status);

// Domain lists.
inline constexpr const char* kAliyunKeyRefused = "api密钥验证不通过，请检查密钥！";
inline constexpr const char* kTencentKeyRefused = "密钥验证不通过，请检查密钥！";
Result<Json> GetAliyunDomains(const types::ApiKey& key);  // DescribeDomains body
int64_t GetAliyunDnsList(const types::ApiKey& key);       // TotalCount, 0 on failure
bool GetAliyunDomainDns(const types::ApiKey& key, const std::string& domain);
Result<Json> GetAliyunDomainParseList(const types::ApiKey& key, const std::string& domain, int64_t size, int64_t page);
// DNSPod name -> name servers correct (DNSStatus not "DNSERROR"); empty with the error on failure.
Result<std::map<std::string, bool>> GetTencentTakeoverMap();
Result<int64_t> GetTencentDnsList();

// Checks a new pair at the vendor before it is stored ("aliyun" and "tencent"; others pass).
Err CheckKeyAtVendor(const types::ApiKey& key);

}  // namespace pl::modules::dns
