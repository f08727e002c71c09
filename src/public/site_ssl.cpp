/*
 * Checks certificate pairs, reads their facts, installs them on disk and fills in a record's TLS
 * part. LoadPair is the common gate: facts are taken only from a chain whose first certificate
 * matches the key. AddCert does not test the pair itself, so CheckSslInfo has to come first.
 * AddSslJson works on a record in memory and writes nothing; the caller stores it.
 */
#include "public/site_ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_internal.h"
#include "public/site_json.h"
#include "public/x509_facts.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

using site_detail::Print;
using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(const std::string& text) {
    // The BIO reads straight from the string's memory without copying it, so the text must outlive
    // the BIO.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The chain's first certificate when the chain holds at least one and the key belongs to it.
Result<X509Ptr> LoadPair(const std::string& chain, const std::string& key) {
    // OpenSSL keeps its errors in a queue per thread; clearing it keeps leftovers of earlier calls
    // out of the messages built below.
    ERR_clear_error();
    auto cb = MemBio(chain);
    // One read takes the first certificate only, which must be the site's own; the intermediates
    // after it are not parsed here.
    X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
    if (!leaf) return Err(OpenSslError("failed to find any PEM data in certificate input"));
    auto kb = MemBio(key);
    // No password callback: nginx could not use an encrypted key either.
    KeyPtr k(PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
             EVP_PKEY_free);
    if (!k) return Err(OpenSslError("failed to find any PEM data in key input"));
    if (X509_check_private_key(leaf.get(), k.get()) != 1)
        return Err(OpenSslError("private key does not match public key"));
    ERR_clear_error();
    return leaf;
}

// Works on a borrowed pointer; the caller keeps ownership. Only these three fields are set, so
// texts and flags already in rec stay.
void FillFacts(X509* leaf, SslInfo& rec) {
    rec.NotAfter = CertTimeText(X509_get0_notAfter(leaf));
    rec.Brand = CertNameEntry(X509_get_issuer_name(leaf), NID_commonName);
    rec.Domains = CertDnsNames(leaf);
}

// A key or chain file written whole under its lock, with the mode its content needs.
Err WriteCertFile(const std::string& path, const std::string& bytes, mode_t mode) {
    // Held until the write has returned.
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    return common::WriteFileAtomic(path, bytes, mode);
}

std::string StoreDir(const std::string& host) { return types::VhostSslDir() + host; }

}  // namespace

std::vector<std::string> DefaultSslProtocols() { return {"TLSv1.1", "TLSv1.2", "TLSv1.3"}; }

std::pair<std::string, bool> CheckSslInfo(const std::string& chain, const std::string& key, bool check) {
    // With check off the pair is not even parsed, so the empty name says nothing about the
    // certificate.
    if (!check) return {"", true};
    auto leaf = LoadPair(chain, key);
    if (!leaf.ok()) return {"", false};
    SslInfo facts;
    FillFacts(leaf->get(), facts);
    // A certificate with neither an issuer common name nor a DNS name fails, even when its key
    // matches.
    if (facts.Brand.empty() && facts.Domains.empty()) return {"", false};
    // Only the first DNS name counts: "*.example.com" followed by "example.org" gives
    // "example.com". Without DNS names the host stays empty, which still passes.
    std::string host = facts.Domains.empty() ? std::string() : WithoutWildcards(facts.Domains.front());
    // The name becomes a folder of the store.
    if (!host.empty() && !common::IsPlainComponent(host)) return {"", false};
    return {host, true};
}

// Takes rec by value and gives it back, so fields the caller has filled survive both success and
// failure. Errors are only printed; a caller sees them as facts left unset.
SslInfo ReadSslInfo(const std::string& chain_path, const std::string& key_path, SslInfo rec) {
    auto chain = ReadFileBytes(chain_path);
    auto key = ReadFileBytes(key_path);
    if (!chain.ok() || !key.ok()) {
        Print("无法加载证书和私钥文件1: " + (chain.ok() ? key.err() : chain.err()).Error());
        return rec;
    }
    auto leaf = LoadPair(*chain, *key);
    if (!leaf.ok()) {
        Print("无法加载证书和私钥文件1: " + leaf.err().Error());
        return rec;
    }
    FillFacts(leaf->get(), rec);
    return rec;
}

SslInfo GetSslInfo(const std::string& chain_path, const std::string& key_path) {
    auto chain = ReadFileBytes(chain_path);
    auto key = ReadFileBytes(key_path);
    if (!chain.ok() || !key.ok()) return {};
    SslInfo rec;
    // The texts go in before the pair is tested, so a mismatched pair still comes back with both
    // texts but without facts.
    rec.Fullchain = std::move(*chain);
    rec.Privkey = std::move(*key);
    return ReadSslInfo(chain_path, key_path, std::move(rec));
}

SslInfo GetSslInfoBySiteId(const std::string& site_id) {
    // The id becomes part of a path, so it is checked before any file is read.
    if (CheckSiteIdText(site_id)) return {};
    const std::string dir = SiteCertPath(site_id);
    SslInfo rec = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
    auto site = GetSiteJson(site_id);
    // An unreadable record only leaves the two flags at their defaults; the certificate is still
    // returned.
    if (site.ok()) {
        rec.ForceHttps = site->ForceHttps;
        rec.IsHttps = site->IsSsl;
    }
    return rec;
}

std::vector<SslInfo> GetAllSslInfo() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code form, a store folder that cannot be opened gives an empty loop instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(types::VhostSslDir(), ec))
        names.push_back(e.path().filename());
    // Directory order is unspecified; sorting keeps the result stable between calls.
    std::sort(names.begin(), names.end());
    std::vector<SslInfo> out;
    for (const auto& name : names) {
        const std::string dir = StoreDir(name);
        auto chain = ReadFileBytes(dir + "/fullchain.pem");
        auto key = ReadFileBytes(dir + "/privkey.pem");
        // Entries without both files, such as loose files in the store itself, are passed over
        // silently; a pair that is readable but does not load is reported below.
        if (!chain.ok() || !key.ok()) continue;
        auto leaf = LoadPair(*chain, *key);
        if (!leaf.ok()) {
            Print("无法加载证书和私钥文件2: " + leaf.err().Error());
            continue;
        }
        SslInfo rec;
        FillFacts(leaf->get(), rec);
        rec.Fullchain = std::move(*chain);
        rec.Privkey = std::move(*key);
        rec.SslName = name;
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<std::string> CertFiles(const std::string& site_id, const std::string& host) {
    std::string store = StoreDir(host);
    // A host name needs the slash added, while an empty host leaves the store path itself, which
    // may already end in one.
    if (!store.empty() && store.back() != '/') store += '/';
    const std::string site = SiteCertPath(site_id) + "/";
    return {store + "privkey.pem", store + "fullchain.pem", site + "privkey.pem", site + "fullchain.pem"};
}

Err AddCert(const std::string& key, const std::string& chain, const std::string& site_id, const std::string& host) {
    if (CheckSiteIdText(site_id) || (!host.empty() && !common::IsPlainComponent(host))) return Err("参数错误");
    for (const auto& dir : {StoreDir(host), SiteCertPath(site_id)}) {
        // An existing folder is left as it is, mode included; 0700 applies to newly made ones.
        if (common::PathExists(dir)) continue;
        if (Err e = common::MkdirAll(dir, 0700)) {
            Print("创建" + dir + "目录失败");
            return e;
        }
    }
    const auto files = CertFiles(site_id, host);
    // Stops at the first failure, and files written before it stay in place. The store copy comes
    // first, then the site's.
    for (const auto& path : files) {
        const bool is_chain = path.find("full") != std::string::npos;
        if (Err e = WriteCertFile(path, is_chain ? chain : key, is_chain ? 0644 : 0600)) {
            Print("写入" + path + "文件失败");
            return e;
        }
    }
    for (const auto& path : files) {
        if (!common::IsRegularFile(path)) {
            Print(path + "文件不存在");
            Print("证书安装失败");
            return Err(path + "文件不存在");
        }
    }
    return {};
}

SiteJson AddSslJson(const std::string& site_id, const std::string& ciphers, const std::vector<std::string>& protocols,
                    SiteJson site) {
    auto& ssl = site.Server.Ssl;
    // These are the paths nginx itself sees, not the ones AddCert writes to.
    ssl.SslCertificate = "/etc/nginx/cert/" + site_id + "/fullchain.pem";
    ssl.SslCertificateKey = "/etc/nginx/cert/" + site_id + "/privkey.pem";
    const auto list = protocols.empty() ? DefaultSslProtocols() : protocols;
    std::string joined;
    // The protocols become one blank-separated element, as the nginx directive takes them:
    // {"TLSv1.2", "TLSv1.3"} is stored as {"TLSv1.2 TLSv1.3"}.
    for (size_t i = 0; i < list.size(); ++i) joined += (i ? " " : "") + list[i];
    ssl.SslProtocols = {joined};
    ssl.SslCiphers = {ciphers.empty() ? std::string(kDefaultSslCiphers) : ciphers};
    ssl.SslPreferServerCiphers = "on";
    ssl.SslSessionCache = {"shared:SSL:10m"};
    ssl.SslSessionTimeout = "10m";
    // 31536000 seconds are 365 days, during which a browser that has seen the header keeps to
    // HTTPS for this host.
    ssl.AddHeader = {"Strict-Transport-Security \"max-age=31536000\""};
    // 497 is nginx's own code for a plain HTTP request on a TLS port; the visitor is sent to the
    // same address over https.
    ssl.ErrorPage = {"497  https://$host$request_uri"};
    return site;
}

}  // namespace pl::pub
