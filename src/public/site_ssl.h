#pragma once
// Certificates of file-held sites: a pasted chain and key checked before anything is written,
// installed into the certificate store /www/palisor/vhost/ssl/<host>/ and the site's own folder
// /www/palisor/nginx/conf.d/cert/<id>/ (nginx's /etc/nginx/cert/<id>/), the record's TLS part,
// and the certificate facts the settings views show. Keys are written 0600, their folders 0700.
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/record.h"
#include "types/ssl.h"

namespace pl::pub {

struct SiteJson;

// RFC 3339 text of the zero time: no readable certificate.
inline constexpr const char* kZeroSslTime = "0001-01-01T00:00:00Z";
// What a site's TLS part gets when nothing else is given.
inline constexpr const char* kDefaultSslCiphers =
    "EECDH+CHACHA20:EECDH+CHACHA20-draft:EECDH+AES128:RSA+AES128:EECDH+AES256:RSA+AES256:EECDH+3DES:RSA+3DES:!MD5";
std::vector<std::string> DefaultSslProtocols();  // TLSv1.1, TLSv1.2, TLSv1.3

// The facts of one certificate with its texts: the certificate store's record.
using SslInfo = types::SslInfo;

// Tests a pair in memory (nothing is written): the chain's first certificate parses, the key
// loads and belongs to it, and it names an issuer or a DNS name. Gives (first DNS name with every
// "*." removed, or "" when it names none; pass). With check false it passes at once with "".
// A first DNS name that cannot be a folder name fails the pair.
std::pair<std::string, bool> CheckSslInfo(const std::string& chain, const std::string& key, bool check);

// rec with not_after, brand and Domains filled when the two files load as a matching pair;
// otherwise rec unchanged ("无法加载证书和私钥文件1:" or "无法解析证书:" on standard output).
SslInfo ReadSslInfo(const std::string& chain_path, const std::string& key_path, SslInfo rec);
// Both texts and the facts; an empty record when either file cannot be read.
SslInfo GetSslInfo(const std::string& chain_path, const std::string& key_path);
// The site's own pair with the record's force_https and is_ssl.
SslInfo GetSslInfoBySiteId(const std::string& site_id);
// One record per store folder whose pair loads, in folder-name order.
std::vector<SslInfo> GetAllSslInfo();

// Writes the pair into the store folder of the host name (the store itself for "") and into the
// site's folder, then checks that the four files exist ("<path>文件不存在"). The site id and a
// non-empty host name must be plain path components ("参数错误").
Err AddCert(const std::string& key, const std::string& chain, const std::string& site_id, const std::string& host);
// The four files AddCert writes (store key and chain, site key and chain).
std::vector<std::string> CertFiles(const std::string& site_id, const std::string& host);

// The record with its TLS part set for the site's own pair (empty cipher text or protocol list:
// the defaults).
SiteJson AddSslJson(const std::string& site_id, const std::string& ciphers, const std::vector<std::string>& protocols,
                    SiteJson site);

// TLS switches of a site (each renders, tests and reloads; a refused text is taken back).
// DeployCert: a pair of the store by folder name; InstallCert: a pasted pair. The flag: the
// failure came after the record was rewritten (the caller may RestoreSite).
std::pair<bool, Err> DeployCert(const std::string& site_id, const std::string& ssl_name);
std::pair<bool, Err> InstallCert(const std::string& key, const std::string& chain, const std::string& site_id);
// Back to plain HTTP: the TLS listen entries go, the TLS part and the pair stay.
Err RemoveSiteSslInfo(const std::string& site_id);
// The current TLS settings for display (the display defaults when none).
std::string GetCurrentSslCiphers(const std::string& site_id);
std::string GetCurrentSslProtocols(const std::string& site_id);
// New cipher text and protocols for the site's TLS part.
Err SetSslSecureConfig(const std::string& site_id, const std::string& ciphers, const std::vector<std::string>& protocols);

}  // namespace pl::pub
