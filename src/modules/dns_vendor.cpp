/*
 * Signs and sends requests to the DNS APIs of Tencent DNSPod and Aliyun, using credentials that
 * are stored encrypted. A call either receives a plain key from its caller or gets one from
 * GetApiKey, which reads the database row and decrypts it with the key from WrapKey. TencentCall
 * and AliyunCall sign and post the request and return a VendorReply, whose Fields method hides
 * where each vendor's payload sits. The functions built on them choose the action and parameters
 * and reduce the reply to an error, JSON, a count or a flag. The api_error flag of the reply
 * decides how some of them report a failure.
 */
#include "modules/dns_vendor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <mutex>

#include "core/common/base64.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/common/random.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "modules/wafmastersite.h"
#include "public/database.h"
#include "public/encryption/aes.h"
#include "public/http.h"

namespace pl::modules::dns {
namespace {

const char* kWrapKeyFile = "./data/.dns_wrap_key";

// Sixteen bytes is the length of an AES-128 key. WrapKey applies this test to the configured key
// and to the one read from the file. The cast matters because std::isalnum is undefined for
// negative char values.
bool IsWrapKey(std::string_view k) {
    if (k.size() != 16) return false;
    for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Result<std::string> DrawWrapKey() {
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Bytes 248 to 255 are rejected, 8 of 256, so one draw of 32 nearly always yields the 16
    // characters needed; if not, the loop draws again.
    while (out.size() < 16) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) return Err("随机数生成失败");
        for (unsigned char c : b)
            if (c < 248 && out.size() < 16) out += kAlnum[c % 62];  // 248 = 4 * 62: no bias
    }
    return out;
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string Sha256Hex(std::string_view s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return Hex(md, sizeof md);
}

// Returns the raw digest rather than hex, because TencentCall feeds each result in as the next
// key. The length depends on the digest: 32 bytes for SHA-256, 20 for SHA-1.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
         out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// RFC 3986 encoding: only unreserved characters stay.
std::string PercentEncode(std::string_view s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += d[c >> 4];
            out += d[c & 15];
        }
    }
    return out;
}

// Uses UTC whatever the server's time zone, since both vendors' signatures are built on UTC times.
// The longest format used here, such as "2024-01-31T08:00:00Z", takes 20 characters of the buffer.
std::string UtcText(int64_t t, const char* fmt) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Host (with port) of an endpoint URL.
std::string HostOf(const std::string& url) {
    auto start = url.find("://");
    std::string rest = start == std::string::npos ? url : url.substr(start + 3);
    return rest.substr(0, rest.find('/'));
}

std::string Base(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A static object, so that At can return a reference even when there is nothing to refer to.
const Json& NullJson() {
    static const Json n;
    return n;
}

// Strings come back without quotes, missing or null values as empty text, and other values as
// their JSON text, so the number 5 gives "5".
std::string TextOf(const Json& v, const char* key) {
    const Json& x = At(v, key);
    return x.is_string() ? x.get<std::string>() : (x.is_null() ? std::string() : JsonEncode(x).value());
}

}  // namespace

// Yields null for a missing key or a value that is not an object, so lookups can be nested without
// checks between them. The result refers into v and is valid only as long as v is.
const Json& At(const Json& v, const char* key) {
    if (!v.is_object()) return NullJson();
    auto it = v.find(key);
    return it == v.end() ? NullJson() : *it;
}

std::string AliyunEndpoint() { return settings::Get("PALISOR_ALIYUN_DNS_ENDPOINT", "https://alidns.cn-shanghai.aliyuncs.com"); }
std::string TencentEndpoint() { return settings::Get("PALISOR_TENCENT_DNS_ENDPOINT", "https://dnspod.tencentcloudapi.com"); }

// The setting wins, then the key file; only when neither exists is a new key drawn and saved. An
// invalid setting is an error and does not fall back to the file.
Result<std::string> WrapKey() {
    const std::string set = settings::Get("PALISOR_DNS_WRAP_KEY", "");
    if (!set.empty()) {
        if (!IsWrapKey(set)) return Err("PALISOR_DNS_WRAP_KEY 必须是16位字母或数字");
        return set;
    }
    // Without the lock, two first calls could each draw a key, and whatever was encrypted with the
    // overwritten one could no longer be decrypted.
    static std::mutex mu;
    std::lock_guard lock(mu);
    const std::string path = common::AbsPath(kWrapKeyFile);
    if (common::PathExists(path)) {
        auto text = common::ReadFile(path);
        if (!text.ok()) return text.err();
        std::string k = common::TrimSpace(*text);
        // A damaged file is reported, not replaced: a fresh key could not decrypt credentials that
        // are already stored.
        if (!IsWrapKey(k)) return Err("DNS密钥文件内容不正确：" + path);
        return k;
    }
    auto k = DrawWrapKey();
    if (!k.ok()) return k.err();
    (void)common::MkdirAll(common::DirName(path));
    // The key is handed out only after it has been written, so nothing gets encrypted with a key
    // that is then lost. If the directory could not be created, this write fails and reports it.
    // Mode 0600 limits the file to its owner.
    if (Err e = common::WriteFileAtomic(path, *k, 0600)) return e;
    return k;
}

// Encrypts SecretId and SecretKey and copies the other fields unchanged. A failure returns only
// the error, not a half-encrypted copy.
Result<types::ApiKey> EncryptApiKey(const types::ApiKey& key) {
    auto wk = WrapKey();
    if (!wk.ok()) return wk.err();
    types::ApiKey out = key;
    auto id = encryption::AesEncrypt(key.SecretId, *wk);
    if (!id.ok()) return id.err();
    out.SecretId = *id;
    auto secret = encryption::AesEncrypt(key.SecretKey, *wk);
    if (!secret.ok()) return secret.err();
    out.SecretKey = *secret;
    return out;
}

// Reverses EncryptApiKey and needs the same wrap key: after a change of PALISOR_DNS_WRAP_KEY,
// credentials encrypted earlier no longer decrypt to their original text.
Result<types::ApiKey> DecryptApiKey(const types::ApiKey& key) {
    auto wk = WrapKey();
    if (!wk.ok()) return wk.err();
    types::ApiKey out = key;
    auto id = encryption::AesDecrypt(key.SecretId, *wk);
    if (!id.ok()) return id.err();
    out.SecretId = *id;
    auto secret = encryption::AesDecrypt(key.SecretKey, *wk);
    if (!secret.ok()) return secret.err();
    out.SecretKey = *secret;
    return out;
}

std::string DisplayName(const std::string& name) { return Label(DnsNameChinese(), name); }

// The api_key column holds a JSON text, which is parsed into an ApiKey and only then decrypted. A
// vendor without a row is an error that carries its display name.
Result<types::ApiKey> GetApiKey(const std::string& name) {
    auto row = pub::M("dns_info").Field({"api_key"}).Where("dns_name = ?", name).Find();
    if (!row.ok()) return row.err();
    if (row->is_null()) return Err("规则名称[" + DisplayName(name) + "]不存在");
    auto parsed = JsonDecode(TextOf(*row, "api_key"));
    if (!parsed.ok()) return parsed.err();
    types::ApiKey key;
    if (Err e = FromJson(*parsed, key)) return e;
    return DecryptApiKey(key);
}

// Tencent payloads sit under "Response", Aliyun ones under the "body" key that AliyunCall adds.
// With neither present the result is null. The reference points into this reply, so the reply must
// outlive it.
const Json& VendorReply::Fields() const {
    if (!At(body, "Response").is_null()) return At(body, "Response");
    return At(body, "body");
}

// Signs with the TC3-HMAC-SHA256 scheme: hash the canonical request, put that hash into the string
// to sign, derive a key, sign. The vendor repeats these steps, so every signed part must match
// what is sent byte for byte.
VendorReply TencentCall(const types::ApiKey& key, const std::string& action, const Json& params) {
    VendorReply out;
    const std::string base = Base(TencentEndpoint());
    const std::string host = HostOf(base);
    // One string serves for both the hash and the request body. Null params are sent as an empty
    // object.
    const std::string payload = JsonEncode(params.is_null() ? Json::object() : params).value();
    // The clock is read once for the date, the timestamp header and the string to sign. Separate
    // reads could fall on either side of a second or of midnight and break the signature.
    const int64_t now = clock::Unix();
    const std::string date = UtcText(now, "%Y-%m-%d");
    const std::string service = "dnspod";
    const std::string content_type = "application/json; charset=utf-8";
    std::string lower_action = action;
    for (auto& c : lower_action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lines are method, path, an empty query, the signed headers, their names and the payload
    // hash. The action is in lower case here, while the X-TC-Action header keeps its original
    // case.
    const std::string canonical = "POST\n/\n\ncontent-type:" + content_type + "\nhost:" + host +
                                  "\nx-tc-action:" + lower_action + "\n\ncontent-type;host;x-tc-action\n" +
                                  Sha256Hex(payload);
    const std::string scope = date + "/" + service + "/tc3_request";
    const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(now) + "\n" + scope + "\n" + Sha256Hex(canonical);
    // Each HMAC result is the key for the next one: secret, date, service, then the closing word.
    // The signing key is therefore valid for one UTC day and one service.
    const std::string k_date = Hmac(EVP_sha256(), "TC3" + key.SecretKey, date);
    const std::string k_service = Hmac(EVP_sha256(), k_date, service);
    const std::string k_signing = Hmac(EVP_sha256(), k_service, "tc3_request");
    const std::string sig = Hmac(EVP_sha256(), k_signing, to_sign);
    pub::HttpHeaders headers{
        {"Content-Type", content_type},
        {"Host", host},
        {"X-TC-Action", action},
        {"X-TC-Timestamp", std::to_string(now)},
        {"X-TC-Version", "2021-03-23"},
        {"X-TC-Language", "zh-CN"},
        {"Authorization", "TC3-HMAC-SHA256 Credential=" + key.SecretId + "/" + scope +
                              ", SignedHeaders=content-type;host;x-tc-action, Signature=" +
                              Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())},
    };
    logging::Debug("DNSPod请求：", action, " ", payload);
    auto reply = pub::GetHttpClient(kVendorTimeoutSeconds).Do("POST", base + "/", headers, payload);
    if (!reply.ok()) {
        // The vendor's error kind also carries failures to reach it.
        out.api_error = true;
        out.err = Err("Code=ClientError.NetworkError, Message=" + reply.err().Error());
        return out;
    }
    auto body = JsonDecode(reply->body);
    // The object test has to precede the indexing by key. A missing "Response" then reads as null
    // and is refused here as well.
    if (!body.ok() || !body->is_object() || !(*body)["Response"].is_object()) {
        // api_error is not set for an unreadable reply, which is what makes CreateTencentRecord
        // panic instead of returning the error.
        out.err = Err("DNSPod返回内容无法解析：" + (body.ok() ? std::string("no Response") : body.err().Error()));
        return out;
    }
    logging::Debug("DNSPod返回：", action, " ", reply->body);
    const Json& resp = (*body)["Response"];
    // A refusal is recognised by the Error object inside Response; the HTTP status is not
    // consulted.
    if (At(resp, "Error").is_object()) {
        out.api_error = true;
        out.err = Err("Code=" + TextOf(At(resp, "Error"), "Code") + ", Message=" + TextOf(At(resp, "Error"), "Message") +
                      ", RequestId=" + TextOf(resp, "RequestId"));
        return out;
    }
    // The move comes last because resp refers into body.
    out.body = std::move(*body);
    return out;
}

VendorReply AliyunCall(const types::ApiKey& key, const std::string& action,
                       const std::map<std::string, std::string>& params) {
    VendorReply out;
    // The signature needs the parameters sorted by name, and std::map supplies that order. The
    // common ones are set after the copy, so they override caller parameters of the same name.
    std::map<std::string, std::string> all = params;
    all["Action"] = action;
    all["Format"] = "JSON";
    all["Version"] = "2015-01-09";
    all["AccessKeyId"] = key.SecretId;
    all["SignatureMethod"] = "HMAC-SHA1";
    all["SignatureVersion"] = "1.0";
    // A new random value for each call lets the vendor tell separate requests from a replayed one.
    all["SignatureNonce"] = common::RandomStr3(24);
    all["Timestamp"] = UtcText(clock::Unix(), "%Y-%m-%dT%H:%M:%SZ");
    std::string query;
    for (const auto& [k, v] : all) query += (query.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
    // The query, already encoded once, is encoded again for signing: a value "a b" is sent as
    // "a%20b" but signed as "a%2520b".
    const std::string to_sign = "POST&" + PercentEncode("/") + "&" + PercentEncode(query);
    // The HMAC key is the secret followed by "&", as this signature scheme demands. The signature
    // itself is appended to the body afterwards and is not signed.
    const std::string sig = common::Base64StdEncode(Hmac(EVP_sha1(), key.SecretKey + "&", to_sign));
    const std::string body_text = query + "&Signature=" + PercentEncode(sig);
    logging::Debug("阿里云DNS请求：", action);
    auto reply = pub::GetHttpClient(kVendorTimeoutSeconds)
                     .Do("POST", Base(AliyunEndpoint()) + "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         body_text);
    // Unlike in TencentCall, api_error is not set when the vendor cannot be reached, and data
    // stays unfilled.
    if (!reply.ok()) {
        out.err = reply.err();
        return out;
    }
    auto body = JsonDecode(reply->body);
    if (reply->status >= 400) {
        out.api_error = true;
        // The raw error body is kept because GetAliyunDomains inspects it to decide whether the
        // key was refused.
        out.data = reply->body;
        std::string message = body.ok() ? TextOf(*body, "Message") : std::string();
        if (body.ok() && body->is_object()) logging::Debug("阿里云DNS错误：", TextOf(*body, "Recommend"));
        out.err = Err(message.empty() ? "阿里云DNS请求失败，状态码 " + std::to_string(reply->status) : message);
        return out;
    }
    if (!body.ok() || !body->is_object()) {
        out.err = Err("阿里云DNS返回内容无法解析");
        return out;
    }
    Json headers = Json::object();
    for (const auto& [k, v] : reply->headers) headers[k] = v;
    // The vendor's JSON is wrapped with the headers and status, and its own content goes under
    // "body", where Fields looks for it.
    out.body = JsonRecord();
    out.body["headers"] = headers;
    out.body["statusCode"] = reply->status;
    out.body["body"] = std::move(*body);
    return out;
}

VendorReply GetTencentDnsRecord(const std::string& domain) {
    auto key = GetApiKey("tencent");
    if (!key.ok()) return VendorReply{Json(), key.err(), false, {}};
    return TencentCall(*key, "DescribeRecordList", Json{{"Domain", domain}});
}

namespace {
// Create and modify share these fields. RecordId is added only for a change, and Status only if it
// is not empty, so an empty status is left out of the request.
Json TencentRecordFields(const types::DnsRecord& r, bool modify) {
    Json p = JsonRecord();
    p["Domain"] = r.Domain;
    if (modify) p["RecordId"] = r.RecordId;
    p["SubDomain"] = r.SubDomain;
    p["RecordType"] = r.RecordType;
    p["RecordLine"] = r.RecordLine;
    p["Value"] = r.Value;
    if (modify && !r.Status.empty()) p["Status"] = r.Status;
    return p;
}

// Surrounding spaces are ignored, and text that is not a number gives 0: " 600 " becomes 600,
// "abc" becomes 0.
int64_t TtlOf(const std::string& ttl) {
    int64_t n = 0;
    return common::ParseInt64(common::TrimSpaceView(ttl), n) ? n : 0;
}

// Leaves out what identifies the target: the create call adds DomainName, the modify call adds
// RecordId.
std::map<std::string, std::string> AliyunRecordFields(const types::DnsRecord& r, int64_t ttl) {
    return {{"RR", r.SubDomain}, {"Type", r.RecordType}, {"Value", r.Value}, {"TTL", std::to_string(ttl)},
            {"Line", r.RecordLine}};
}
}  // namespace

// A missing key, a refusal by the vendor and a network failure are returned as errors. A reply
// that cannot be parsed raises a panic instead, so callers must expect both.
Err CreateTencentRecord(const types::DnsRecord& record) {
    auto key = GetApiKey("tencent");
    if (!key.ok()) return key.err();
    auto r = TencentCall(*key, "CreateRecord", TencentRecordFields(record, false));
    if (r.ok()) return {};
    if (!r.api_error) ThrowPanic(r.err.Error());
    return r.err;
}

Err ModifyTencentRecord(const types::DnsRecord& record) {
    auto key = GetApiKey("tencent");
    if (!key.ok()) return key.err();
    return TencentCall(*key, "ModifyRecord", TencentRecordFields(record, true)).err;
}

// Requests a single page of up to 500 records and returns the whole wrapper with headers and
// status, whereas GetAliyunDomainParseList returns just the payload.
Result<Json> GetAliyunDnsRecord(const std::string& domain) {
    auto key = GetApiKey("aliyun");
    if (!key.ok()) return key.err();
    auto r = AliyunCall(*key, "DescribeDomainRecords", {{"DomainName", domain}, {"PageNumber", "1"}, {"PageSize", "500"}});
    if (!r.ok()) return r.err;
    return r.body;
}

Err CreateAliyunRecord(const types::ApiKey& key, const types::DnsRecord& record) {
    auto fields = AliyunRecordFields(record, TtlOf(record.TTL));
    fields["DomainName"] = record.Domain;
    return AliyunCall(key, "AddDomainRecord", fields).err;
}

Err ModifyAliyunRecord(const std::string& record_id, const types::DnsRecord& record) {
    auto key = GetApiKey("aliyun");
    if (!key.ok()) return key.err();
    auto fields = AliyunRecordFields(record, TtlOf(record.TTL));
    fields["RecordId"] = record_id;
    return AliyunCall(*key, "UpdateDomainRecord", fields).err;
}

Err ModifyAliyunRecordStatus(const types::ApiKey& key, const std::string& record_id, const std::string& status) {
    return AliyunCall(key, "SetDomainRecordStatus", {{"RecordId", record_id}, {"Status", status}}).err;
}

Result<Json> GetAliyunDomains(const types::ApiKey& key) {
    auto r = AliyunCall(key, "DescribeDomains", {});
    if (r.ok()) return r.Fields();
    // data is filled only for HTTP status 400 and above. If it holds a JSON object, the vendor has
    // answered and the failure is reported as a refused key; otherwise, as when the vendor was not
    // reached, the original error is passed on.
    auto data = JsonDecode(r.data);
    if (data.ok() && data->is_object()) {
        logging::Debug("阿里云DNS建议：", TextOf(*data, "Recommend"));
        return Err(kAliyunKeyRefused);
    }
    return r.err;
}

// Returns 0 for a failed call or a missing count too, so 0 does not prove that the account has no
// domains.
int64_t GetAliyunDnsList(const types::ApiKey& key) {
    auto r = AliyunCall(key, "DescribeDomains", {});
    if (!r.ok()) return 0;
    const Json& n = At(r.Fields(), "TotalCount");
    return n.is_number_integer() ? n.get<int64_t>() : 0;
}

// Any failure counts as false. The type is tested before the value is read, so a missing or
// non-boolean field also gives false.
bool GetAliyunDomainDns(const types::ApiKey& key, const std::string& domain) {
    auto r = AliyunCall(key, "DescribeDomainNs", {{"DomainName", domain}});
    if (!r.ok()) return false;
    const Json& f = r.Fields();
    return At(f, "IncludeAliDns").is_boolean() && At(f, "IncludeAliDns").get<bool>();
}

Result<Json> GetAliyunDomainParseList(const types::ApiKey& key, const std::string& domain, int64_t size, int64_t page) {
    auto r = AliyunCall(key, "DescribeDomainRecords",
                        {{"DomainName", domain}, {"PageSize", std::to_string(size)}, {"PageNumber", std::to_string(page)}});
    if (!r.ok()) return r.err;
    return r.Fields();
}

Result<std::map<std::string, bool>> GetTencentTakeoverMap() {
    std::map<std::string, bool> m;
    auto key = GetApiKey("tencent");
    if (!key.ok()) return {m, key.err()};
    auto r = TencentCall(*key, "DescribeDomainList", Json::object());
    if (!r.ok()) return {m, r.err};
    // Each domain maps to true unless its DNSStatus is "DNSERROR"; a missing status reads as empty
    // text and gives true. If the list is not an array, the map stays empty without an error.
    const Json& list = At(r.Fields(), "DomainList");
    if (list.is_array())
        for (const auto& d : list) m[TextOf(d, "Name")] = TextOf(d, "DNSStatus") != "DNSERROR";
    return m;
}

Result<int64_t> GetTencentDnsList() {
    auto key = GetApiKey("tencent");
    if (!key.ok()) return {0, key.err()};
    auto r = TencentCall(*key, "DescribeDomainList", Json::object());
    if (!r.ok()) return {0, r.err};
    const Json& total = At(At(r.Fields(), "DomainCountInfo"), "DomainTotal");
    // A total that is missing or not an integer falls through to 0 with no error, unlike a failed
    // call, which carries one.
    if (total.is_number_integer()) return total.get<int64_t>();
    return 0;
}

// Tries the key with a harmless read at its vendor. The key must be in plain form, as it is used
// for signing directly. Types other than these two pass without a check.
Err CheckKeyAtVendor(const types::ApiKey& key) {
    if (key.Types == "aliyun") {
        auto r = GetAliyunDomains(key);
        return r.ok() ? Err() : r.err();
    }
    if (key.Types == "tencent") {
        auto r = TencentCall(key, "DescribePackageDetail", Json::object());
        if (r.ok()) return {};
        // api_error also covers failures to reach the vendor, so these give kTencentKeyRefused as
        // well; an unreadable reply keeps its own message.
        return r.api_error ? Err(kTencentKeyRefused) : r.err;
    }
    return {};
}

}  // namespace pl::modules::dns
