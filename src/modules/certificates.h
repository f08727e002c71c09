#pragma once
// The certificate store: certificate and key pairs kept in named folders under
// /www/palisor/vhost/ssl/<name>/, and each HTTPS site's own copy under
// /www/palisor/nginx/conf.d/cert/<site_id>/, where its nginx server block reads it. Private keys
// are 0600 and their folders 0700.
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::types {
struct SslInfo;
}

namespace pl::modules {

inline constexpr const char* kBadCertText = "开启ssl证书失败，检测到错误的证书或密钥格式，请检查！";
inline constexpr const char* kEmptyCertText = "证书内容不能为空";

// Folder of a stored pair and the directory of a site's copy (host paths, no closing "/").
std::string SslStoreDir(const std::string& name);
std::string SiteCertDir(const std::string& site_id);

// Checks a pair in memory, before anything is written: every certificate of the chain parses,
// the key loads (PKCS #1, PKCS #8 or SEC 1) and belongs to the leaf, and the leaf is valid now.
// Gives the folder name: the leaf's first DNS name with every "*." removed (its subject's common
// name when it names none). A pair that does not load, parse or match gives kBadCertText; one
// outside its dates a text that says so.
Result<std::string> CheckCertPair(const std::string& chain, const std::string& key);
// The same as (folder name, valid).
std::pair<std::string, bool> CheckSslInfo(const std::string& chain, const std::string& key);

// The leaf's end of validity, issuer and names filled into rec when the two files load as a
// matching pair; otherwise rec unchanged (the cause on standard output).
types::SslInfo ReadSslInfo(const std::string& chain_path, const std::string& key_path, types::SslInfo rec);
// Both texts and the leaf's facts; an empty record when a file cannot be read.
types::SslInfo GetSslInfo(const std::string& chain_path, const std::string& key_path);

// Writes the pair into the store folder <name> and the site's directory (keys 0600, chains 0644,
// folders 0700), then checks that the four files exist. The name and the site id must each be
// one plain path component ("参数错误" before anything is written). Does not check the pair.
Err installCert(const std::string& key, const std::string& chain, const std::string& site_id,
                const std::string& name);
// The four files installCert writes and the two folders, for the caller's undo.
std::vector<std::string> InstalledCertFiles(const std::string& site_id, const std::string& name);

// One record per store folder whose pair loads, in name order.
std::vector<types::SslInfo> GetAllSslInfo();
// Removes a store folder and every ssl_info row of that name; sites keep their own copies.
Err DelSslInfo(const std::string& name);

}  // namespace pl::modules
