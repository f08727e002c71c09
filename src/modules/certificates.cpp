/*
 * Checks, installs, lists and deletes certificate pairs. LoadPair does the parsing for the rest:
 * it turns two PEM texts into certificates and a key that matches the first of them, and the
 * callers then read the leaf's dates, issuer and names. CheckCertPair works in memory and derives
 * the folder name that installCert expects, so it belongs before installCert, which writes
 * whatever it is given. The files on disk are the shared state, and each write takes the engine
 * file lock for its own path.
 */
#include "modules/certificates.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/x509_facts.h"
#include "types/paths.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void Print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// After a successful LoadPair the chain is not empty and its front is the leaf the key belongs to,
// so callers may use chain.front() unchecked. The key names its deleter because a unique_ptr with
// a function pointer deleter has no default constructor.
struct Pair {
    std::vector<X509Ptr> chain;
    KeyPtr key{nullptr, EVP_PKEY_free};
};

// Every certificate block of the chain text (at least one) and the key, which must belong to
// the first certificate.
Result<Pair> LoadPair(const std::string& chain, const std::string& key) {
    // The BIOs below only view the caller's strings, so both texts must stay alive while the
    // blocks are read.
    Pair p;
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())),
                                                 BIO_free);
    while (X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) p.chain.emplace_back(c, X509_free);
    // The loop ends on a null for a damaged block as well as for the end of the text, and only the
    // error queue tells the two apart.
    const unsigned long last = ERR_peek_last_error();
    // Running out of blocks is the normal end; anything else is a damaged block.
    if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        return Err(pub::OpenSslError("failed to parse certificate"));
    // The expected "no start line" error is still queued here; it is dropped so that it can't be
    // mistaken for a failure of the key below.
    ERR_clear_error();
    if (p.chain.empty()) return Err("failed to find any PEM data in certificate input");

    // The callback on the read below answers with a zero length password. With a null callback
    // OpenSSL would prompt on the terminal, which would block a server process.
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
    // No password callback: an encrypted key cannot be used by nginx either.
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    if (!k) return Err(pub::OpenSslError("failed to find any PEM data in key input"));
    p.key.reset(k);
    if (X509_check_private_key(p.chain.front().get(), p.key.get()) != 1)
        return Err(pub::OpenSslError("private key does not match public key"));
    ERR_clear_error();
    return p;
}

void FillFacts(X509* leaf, types::SslInfo& rec) {
    rec.NotAfter = pub::CertTimeText(X509_get0_notAfter(leaf));
    rec.Brand = pub::CertNameEntry(X509_get_issuer_name(leaf), NID_commonName);
    rec.Domains = pub::CertDnsNames(leaf);
}

// Written whole under the engine file lock (the site copies are engine files).
Err WriteLocked(const std::string& path, const std::string& bytes, mode_t mode) {
    // The lock object lives until the return, so it covers the whole replacement of the file.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    return common::WriteFileAtomic(path, bytes, mode);
}

}  // namespace

std::string SslStoreDir(const std::string& name) { return types::VhostSslDir() + name; }
std::string SiteCertDir(const std::string& site_id) { return types::NginxCertDir() + site_id; }

// Every load failure is reduced to kBadCertText; only the two date checks give a text of their
// own. A leaf whose first DNS name is "*.example.com" gives "example.com".
Result<std::string> CheckCertPair(const std::string& chain, const std::string& key) {
    auto pair = LoadPair(chain, key);
    if (!pair.ok()) return Err(kBadCertText);
    X509* leaf = pair->chain.front().get();
    // X509_cmp_time also gives a negative number for equal times, so a leaf that ends this very
    // second counts as expired, while one that starts this second is accepted.
    std::time_t now = clock::Unix();
    if (X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0)
        return Err("开启ssl证书失败，证书已于" + pub::CertTimeText(X509_get0_notAfter(leaf)) + "过期，请更换证书！");
    if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0)
        return Err("开启ssl证书失败，证书在" + pub::CertTimeText(X509_get0_notBefore(leaf)) + "之前尚未生效，请检查！");
    auto names = pub::CertDnsNames(leaf);
    std::string name = pub::WithoutWildcards(names.empty() ? pub::CertNameEntry(X509_get_subject_name(leaf), NID_commonName)
                                                      : names.front());
    // The name becomes a folder of the store.
    if (!common::IsPlainComponent(name)) return Err(kBadCertText);
    return name;
}

std::pair<std::string, bool> CheckSslInfo(const std::string& chain, const std::string& key) {
    auto name = CheckCertPair(chain, key);
    if (!name.ok()) return {"", false};
    return {*name, true};
}

types::SslInfo ReadSslInfo(const std::string& chain_path, const std::string& key_path, types::SslInfo rec) {
    auto chain = pub::ReadFileBytes(chain_path);
    auto key = pub::ReadFileBytes(key_path);
    if (!chain.ok() || !key.ok()) {
        Print("无法加载证书和私钥文件1: " + (chain.ok() ? key.err() : chain.err()).Error());
        return rec;
    }
    // rec was taken by value and is filled only after the pair has loaded, so each early return
    // hands back what the caller passed in.
    auto pair = LoadPair(*chain, *key);
    if (!pair.ok()) {
        Print("无法加载证书和私钥文件1: " + pair.err().Error());
        return rec;
    }
    FillFacts(pair->chain.front().get(), rec);
    return rec;
}

types::SslInfo GetSslInfo(const std::string& chain_path, const std::string& key_path) {
    auto chain = pub::ReadFileBytes(chain_path);
    auto key = pub::ReadFileBytes(key_path);
    if (!chain.ok() || !key.ok()) return {};
    types::SslInfo rec;
    // The texts are stored before the pair is parsed: two readable files that don't match still
    // come back, without the facts.
    rec.Fullchain = std::move(*chain);
    rec.Privkey = std::move(*key);
    return ReadSslInfo(chain_path, key_path, std::move(rec));
}

std::vector<std::string> InstalledCertFiles(const std::string& site_id, const std::string& name) {
    // Store folder first and the key before the chain in each place; installCert writes in this
    // order.
    const std::string f = SslStoreDir(name), s = SiteCertDir(site_id);
    return {f + "/privkey.pem", f + "/fullchain.pem", s + "/privkey.pem", s + "/fullchain.pem"};
}

Err installCert(const std::string& key, const std::string& chain, const std::string& site_id,
                const std::string& name) {
    // Both values become parts of paths, so they are checked before the first directory is made.
    if (!common::IsPlainComponent(name) || !common::IsPlainComponent(site_id)) return Err("参数错误");
    for (const auto& dir : {SslStoreDir(name), SiteCertDir(site_id)}) {
        // A directory that is already there keeps its mode; 0700 applies to new ones.
        if (common::IsDir(dir)) continue;
        if (Err e = common::MkdirAll(dir, 0700)) {
            Print("创建" + dir + "目录失败");
            return e;
        }
    }
    const auto files = InstalledCertFiles(site_id, name);
    // The first failed write ends the loop and leaves the earlier files in place, so taking them
    // back is up to the caller.
    for (const auto& path : files) {
        const bool is_key = common::BaseName(path) == "privkey.pem";
        if (Err e = WriteLocked(path, is_key ? key : chain, is_key ? 0600 : 0644)) {
            Print("写入" + path + "文件失败");
            return e;
        }
    }
    for (const auto& path : files) {
        if (!common::IsRegularFile(path)) {
            Print("证书安装失败");
            return Err(path + "文件不存在");
        }
    }
    return {};
}

std::vector<types::SslInfo> GetAllSslInfo() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a store that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(types::VhostSslDir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<types::SslInfo> out;
    for (const auto& name : names) {
        const std::string dir = SslStoreDir(name);
        auto chain = pub::ReadFileBytes(dir + "/fullchain.pem");
        auto key = pub::ReadFileBytes(dir + "/privkey.pem");
        // A folder that lacks one of the files is passed over silently; one whose pair doesn't
        // load is also reported on standard output.
        if (!chain.ok() || !key.ok()) continue;
        auto pair = LoadPair(*chain, *key);
        if (!pair.ok()) {
            Print("无法加载证书和私钥文件2: " + pair.err().Error());
            continue;
        }
        types::SslInfo rec;
        FillFacts(pair->chain.front().get(), rec);
        rec.Fullchain = std::move(*chain);
        rec.Privkey = std::move(*key);
        rec.SslName = name;
        out.push_back(std::move(rec));
    }
    return out;
}

Err DelSslInfo(const std::string& name) {
    // The removal below is recursive, and an empty name would make its path the store's root.
    if (!common::IsPlainComponent(name)) return Err("参数错误");
    std::error_code ec;
    // A folder that is already gone is no error, so its rows can still be deleted by a second
    // call.
    std::filesystem::remove_all(SslStoreDir(name), ec);
    if (ec) return Err("remove " + SslStoreDir(name) + ": " + ec.message());
    if (auto r = pub::M("ssl_info").Where("ssl_name", name).Delete(); !r.ok()) return r.err();
    return {};
}

}  // namespace pl::modules
