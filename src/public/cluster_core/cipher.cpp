/*
 * Packs a node's link to its master into one encrypted text and unpacks it again. String and
 * parseCipherText are the two halves and must agree on the separator, the field order and the key;
 * Save and parseCipher put the cipher file around them. On the master, GenerateInstallScript fills
 * such a record with a new token, its own endpoint and its certificate's pin, and appends the text
 * to a shell command.
 */
#include "public/cluster_core/cipher.h"

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/settings.h"
#include "public/cluster_core/link_tokens.h"
#include "public/convert.h"
#include "public/encryption/aes.h"
#include "public/http.h"
#include "public/validate/validate.h"

namespace pl::cluster_core {
namespace {

constexpr std::string_view kCut = "||";
constexpr std::string_view kScriptPath = "/palisor/scripts/install_waf_slave.sh";
// Letters and digits only; every master and node must hold the same value.
constexpr const char* kDefaultBlobKey = "Pl8sQm2Vx7KcN4rT9wYb3HdF6gJz5LaE";

Err ParseFailed(const Err& cause) { return Err(std::string(kCipherParseFailed) + cause.Error()); }

// Only a plain address or host name may go into the command the administrator runs.
bool IsPlainHost(const std::string& host) {
    // The colon is refused here because GenerateInstallScript appends its own ":" and port; this
    // also rules out IPv6 addresses.
    return !host.empty() && host.find(':') == std::string::npos && validate::IsHost(host);
}

}  // namespace

std::string BlobKey() { return settings::Get("PALISOR_CLUSTER_BLOB_KEY", kDefaultBlobKey); }

std::string CipherFile() { return common::AbsPath("./.cluster_lower_cipher"); }

std::string InstallScriptUrl() {
    std::string base = settings::Get("PALISOR_VENDOR_DOWNLOAD", "download.palisor.net");
    // A setting without a scheme gets https, one with a scheme keeps it. Trailing slashes are then
    // cut because kScriptPath begins with one.
    if (base.find("://") == std::string::npos) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(kScriptPath);
}

Result<std::string> ClusterCipher::String() const {
    Json sorted = payloads;
    JsonToMapOrder(sorted);
    auto json = JsonEncode(sorted);
    if (!json) return json.err();
    const std::string key = BlobKey();
    // AES-256 takes a key of 32 bytes, so a setting of another length is reported before anything
    // is encrypted.
    if (key.size() != 32) return Err("cluster blob key must be 32 characters");
    auto sealed = encryption::AesEncrypt(secret + std::string(kCut) + upperUrl + std::string(kCut) + *json, key);
    if (!sealed) return sealed.err();
    return pub::Base64Transform(*sealed, "url");
}

Err ClusterCipher::Save() const {
    auto blob = String();
    if (!blob) return blob.err();
    return common::WriteFileAtomic(CipherFile(), *blob, 0600);
}

namespace {
// Null payloads, a missing key and a value that is no string all give an empty text, which callers
// read as "no pin".
std::string PayloadText(const Json& payloads, std::string_view key) {
    if (!payloads.is_object()) return {};
    auto it = payloads.find(std::string(key));
    if (it == payloads.end() || !it->is_string()) return {};
    return it->get<std::string>();
}
}  // namespace

std::string ClusterCipher::PinnedSha256() const { return PayloadText(payloads, kPinPayloadKey); }
std::string ClusterCipher::NextPinnedSha256() const { return PayloadText(payloads, kNextPinPayloadKey); }

Result<ClusterCipher> parseCipher() {
    auto text = common::ReadFile(CipherFile());
    if (!text) return ParseFailed(text.err());
    return parseCipherText(*text);
}

Result<ClusterCipher> parseCipherText(std::string_view text) {
    const std::string std64 = pub::Base64Transform(common::TrimSpaceView(text), "base64");
    const std::string key = BlobKey();
    if (key.size() != 32) return ParseFailed(Err("cluster blob key must be 32 characters"));
    auto plain = encryption::AesDecrypt(std64, key);
    if (!plain) return ParseFailed(plain.err());
    const size_t first = plain->find(kCut);
    // A missing first separator carries npos over into second, so one test covers both. The cuts
    // are the first two separators: "||" may occur inside the JSON but not in the secret or the
    // URL. In "s||u||{}" first is 1 and second 4, so the URL is one character from 3 and the JSON
    // starts at 6.
    const size_t second = first == std::string::npos ? first : plain->find(kCut, first + kCut.size());
    if (second == std::string::npos) return Err(std::string(kCipherBadStructure));
    ClusterCipher c;
    auto payloads = JsonDecode(std::string_view(*plain).substr(second + kCut.size()));
    if (!payloads) return payloads.err();
    if (!payloads->is_object() && !payloads->is_null())
        return Err("json: cannot unmarshal " + std::string(JsonKindName(*payloads)) + " into the payload object");
    c.secret = plain->substr(0, first);
    c.upperUrl = plain->substr(first + kCut.size(), second - first - kCut.size());
    c.payloads = std::move(*payloads);
    return c;
}

Result<std::string> GenerateInstallScript(const std::string& host, const Json& payloads) {
    if (!IsPlainHost(host)) return Err("主机地址格式错误：" + host);
    if (!payloads.is_object() && !payloads.is_null()) return Err("payloads must be an object");
    const std::string base = "https://" + host + ":" + core::GetServerPort();
    // The certificate is read before the token is issued, so a missing certificate leaves no
    // stored token behind that no node uses.
    auto pin = pub::CertificateFileSha256(common::AbsPath("./ssl/certificate.pem"));
    if (!pin) return pin.err();
    auto token = IssueNodeToken();
    if (!token) return token.err();
    ClusterCipher c;
    c.secret = *token;
    c.upperUrl = base + "/api/cluster/main";
    c.payloads = payloads.is_object() ? payloads : Json::object();
    // Set after the caller's payloads are copied, so a "cert_sha256" among them gives way to the
    // real pin.
    c.payloads[std::string(kPinPayloadKey)] = *pin;
    auto blob = c.String();
    if (!blob) return blob.err();
    // The blob can stand unquoted in the command because URL-safe Base64 has no character that is
    // special to the shell.
    return "URL=" + InstallScriptUrl() +
           " && if [ -f /usr/bin/curl ];then curl -sSO \"$URL\" ;else wget -O install_waf_slave.sh \"$URL\";fi;bash "
           "install_waf_slave.sh " +
           base + " " + *blob;
}

}  // namespace pl::cluster_core
