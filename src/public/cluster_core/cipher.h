#pragma once
// What a node knows of its master, in one text (the install blob): the secret it sends with
// every message, the master's endpoint and a small payload object. The blob is
// AES-256-CBC of "<secret>||<upperUrl>||<payloads as JSON>" under the blob key, in URL-safe
// Base64 without padding. A node keeps it as its cipher file ./.cluster_lower_cipher.
//
// The payloads also carry the pin of the master's certificate ("cert_sha256"): the node talks
// to no master whose certificate has another fingerprint.
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pl::cluster_core {

inline constexpr std::string_view kCipherParseFailed = "密文数据解析失败：";
inline constexpr std::string_view kCipherBadStructure = "密文数据解析失败：错误的数据结构";
// Payload key of the master certificate's hex SHA-256.
inline constexpr std::string_view kPinPayloadKey = "cert_sha256";
// Payload key of the pin of the certificate the master is about to switch to: the node accepts
// it beside the current one until the master shows it, then it becomes the only pin.
inline constexpr std::string_view kNextPinPayloadKey = "next_cert_sha256";

struct ClusterCipher {
    std::string secret;
    std::string upperUrl;
    Json payloads;  // an object (keys written in byte order), or null

    // The blob text.
    Result<std::string> String() const;
    // Writes the blob to the cipher file (0600), replacing it whole.
    Err Save() const;
    // The pinned fingerprint of the master's certificate; empty when the blob has none.
    std::string PinnedSha256() const;
    // The announced next fingerprint; empty when there is none.
    std::string NextPinnedSha256() const;
};

// The blob key: the setting PALISOR_CLUSTER_BLOB_KEY (32 letters and digits; masters and
// nodes must hold the same value).
std::string BlobKey();
// ./.cluster_lower_cipher of the program's directory.
std::string CipherFile();

// Reads and decodes the cipher file; "密文数据解析失败：" + cause when it cannot be read.
Result<ClusterCipher> parseCipher();
// Decodes a blob text (white space around it ignored).
Result<ClusterCipher> parseCipherText(std::string_view text);

// The master's install command for a new node reached at host (an address or a host name,
// without port): a fresh per-node token as the blob's secret, the endpoint on this console's
// port, the payloads plus the pin of this console's certificate. The token is stored (as its
// hash) before the command is given.
Result<std::string> GenerateInstallScript(const std::string& host, const Json& payloads);

// The install script's address: PALISOR_VENDOR_DOWNLOAD (host or base URL of the vendor's
// download endpoint) + "/palisor/scripts/install_waf_slave.sh".
std::string InstallScriptUrl();

}  // namespace pl::cluster_core
