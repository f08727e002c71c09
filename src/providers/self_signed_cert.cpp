/*
 * Provides the console's TLS certificate and key when either file is missing. Run asks the
 * vendor's service first; if that fails, createOffline makes a temporary authority and signs a
 * server certificate with it. Both of these local certificates come out of MakeCert, which takes
 * its serial, validity, key size and addresses from a certTemplate. The two addresses from
 * ServerIp go into the online request as well as into the offline certificate, so the address
 * source should be set before Run.
 */
#include "providers/self_signed_cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "core/http_types.h"
#include "core/common/base64.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "public/http.h"

namespace pl::providers {
namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointers
// below stay as small as a raw pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::mutex g_ip_mu;
ServerIpSource g_ip_source;

std::pair<std::string, std::string> ServerIp() {
    std::lock_guard lk(g_ip_mu);
    // The source runs with g_ip_mu held, so it must not call SetServerIpSource: the mutex is not
    // recursive. Without a source both addresses are loopback.
    if (g_ip_source) return g_ip_source();
    return {"127.0.0.1", "127.0.0.1"};
}

// The last OpenSSL error as text, with a lead.
Err SslErr(const std::string& lead) {
    // Takes the earliest queued error, usually the nearest to the cause, and clears the rest so
    // that they cannot turn up in the message of a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Err(lead);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Err(lead + ": " + buf);
}

std::string Drain(BIO* b) {
    char* p = nullptr;
    // p points into the BIO's own memory, so the text is copied out before the caller's BioPtr
    // frees it.
    const long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Place name of the subject and the contact address of the certificates.
std::string Place() { return settings::Get("PALISOR_CERT_PLACE", "Shenzhen"); }
std::string ContactEmail() { return settings::Get("PALISOR_CERT_EMAIL", "admin@palisor.local"); }

// Now and the same moment one calendar year later (local calendar).
std::pair<int64_t, int64_t> OneYearFromNow() {
    const int64_t now = clock::Unix();
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Just the year is raised and mktime normalises the result: 29 February becomes 1 March, since
    // the next year lacks that day.
    tm.tm_year += 1;
    // Lets mktime work out whether daylight saving applies on the new day instead of reusing
    // today's answer.
    tm.tm_isdst = -1;
    return {now, static_cast<int64_t>(std::mktime(&tm))};
}

// A serial from 1 to 2^63 - 1.
uint64_t RandomSerial() {
    std::mt19937_64 gen(static_cast<uint64_t>(clock::UnixNano()));
    // The upper bound keeps the top bit clear, so the serial also fits a signed 64-bit integer;
    // zero is left out because a serial has to be positive.
    std::uniform_int_distribution<uint64_t> dist(1, (uint64_t{1} << 63) - 1);
    return dist(gen);
}

// Gives the authority and the server certificate the same subject, with the place used as both
// state and locality.
Err SetSubject(X509_NAME* name) {
    const std::string place = Place();
    const std::pair<const char*, std::string> entries[] = {
        {"C", "CN"}, {"ST", place}, {"L", place}, {"O", "PL"}, {"OU", "PL"}, {"CN", "Palisor"}, {"emailAddress", ContactEmail()},
    };
    for (const auto& [field, value] : entries) {
        // The -1 and 0 append each field as a separate entry, so the order of the array is the
        // order in the subject.
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            return SslErr(std::string("subject ") + field);
    }
    return {};
}

Err AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context lets OpenSSL derive values from the certificates: "hash" reads the subject's
    // public key and "keyid:always" the issuer's key identifier. Both must be in place before
    // those extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return SslErr(std::string("extension ") + OBJ_nid2sn(nid));
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1 ? Err() : SslErr(std::string("extension ") + OBJ_nid2sn(nid));
}

// Subject alternative names of the addresses that parse (each once).
Err AddIpNames(X509* cert, const std::vector<std::string>& ips) {
    NamesPtr names(GENERAL_NAMES_new());
    std::vector<std::string> seen;
    for (const auto& ip : ips) {
        unsigned char buf[16];
        int len = 0;
        if (inet_pton(AF_INET, ip.c_str(), buf) == 1) len = 4;
        else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) len = 16;
        // Text that is neither IPv4 nor IPv6, such as an empty string or a host name, is passed
        // over and is not an error.
        if (len == 0) continue;
        const std::string bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
        // Compares the raw 4 or 16 bytes, so two spellings of one IPv6 address count as the same.
        // The loopback pair that ServerIp falls back to also ends as a single name.
        if (std::find(seen.begin(), seen.end(), bytes) != seen.end()) continue;
        seen.push_back(bytes);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!os || !gn || ASN1_OCTET_STRING_set(os, buf, len) != 1) {
            // Both free functions accept null, so this also covers the case where one of the two
            // allocations failed.
            ASN1_OCTET_STRING_free(os);
            GENERAL_NAME_free(gn);
            return SslErr("subject alternative name");
        }
        // Ownership moves on: the name now owns os, and the list owns the name once it is pushed.
        // NamesPtr then frees them together, so neither may be freed here.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
        sk_GENERAL_NAME_push(names.get(), gn);
    }
    // Without a usable address the extension is left out instead of being added empty. The
    // authority's template, which has no addresses, takes this way.
    if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
    // Encodes the list into the certificate and does not take it over; names still frees it.
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return SslErr("subject alternative name");
    return {};
}

Result<std::string> KeyPem(EVP_PKEY* key) {
    BioPtr b(BIO_new(BIO_s_mem()));
    // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
    if (!PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return SslErr("encode key");
    return Drain(b.get());
}

Result<std::string> CertPem(X509* cert) {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(b.get(), cert)) return SslErr("encode certificate");
    return Drain(b.get());
}

// Makes a certificate from the template with a new key; signed by the issuer, or by itself
// when there is none.
Result<CertPair> MakeCert(const certTemplate& tpl, X509* issuer, EVP_PKEY* issuer_key) {
    // A new key for every certificate; it is returned as PEM next to the certificate it belongs
    // to.
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(tpl.key_bits)));
    if (!key) return SslErr("generate RSA key");
    X509Ptr cert(X509_new());
    if (!cert) return SslErr("new certificate");
    X509* x = cert.get();
    // Version 2 means X.509 v3, as the field counts from zero, and extensions need v3. The public
    // key is set here because the subject key identifier below is a hash of it.
    if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), tpl.serial) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(tpl.not_before)) ||
        !ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(tpl.not_after)) || X509_set_pubkey(x, key.get()) != 1)
        return SslErr("certificate fields");
    if (auto e = SetSubject(X509_get_subject_name(x))) return e;
    // Without an issuer the certificate stands in as its own: its subject becomes the issuer name
    // and its new key signs. With an issuer, issuer_key must be the key of that certificate.
    X509* signer = issuer ? issuer : x;
    EVP_PKEY* signing_key = issuer ? issuer_key : key.get();
    if (X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1) return SslErr("issuer");
    if (auto e = AddExt(x, signer, NID_basic_constraints, tpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE")) return e;
    if (auto e = AddExt(x, signer, NID_key_usage,
                        tpl.is_ca ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature,dataEncipherment"))
        return e;
    if (auto e = AddExt(x, signer, NID_ext_key_usage, "clientAuth,serverAuth")) return e;
    if (auto e = AddExt(x, signer, NID_subject_key_identifier, "hash")) return e;
    // An authority made here has the same subject as the certificates it signs, so the key
    // identifier is what tells the two apart.
    if (issuer)
        if (auto e = AddExt(x, signer, NID_authority_key_identifier, "keyid:always")) return e;
    if (auto e = AddIpNames(x, tpl.ip_addresses)) return e;
    // Signing comes last because the signature covers the fields and extensions; a change after it
    // would make the signature invalid. The call returns the signature's length, so 0 or less
    // means failure.
    if (X509_sign(x, signing_key, EVP_sha256()) <= 0) return SslErr("sign certificate");
    auto cert_pem = CertPem(x);
    if (!cert_pem) return cert_pem.err();
    auto key_pem = KeyPem(key.get());
    if (!key_pem) return key_pem.err();
    return CertPair{std::move(cert_pem.value()), std::move(key_pem.value())};
}

struct Root {
    X509Ptr cert;
    KeyPtr key;
};

// The authority from its PEM texts (the first block of each).
Result<Root> loadRootCertificate(const std::string& cert_pem, const std::string& key_pem) {
    // The BIO reads straight from the string without copying, so the text must outlive it.
    BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Root root;
    root.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!root.cert) return SslErr("parse CA certificate");
    BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    root.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!root.key) return SslErr("parse CA key");
    // Signing with a key that does not belong to the certificate would produce signatures the
    // certificate cannot verify.
    if (X509_check_private_key(root.cert.get(), root.key.get()) != 1) return SslErr("CA key does not match");
    return root;
}

// A certificate and key from outside must be usable together before they replace anything.
Err CheckPair(const std::string& cert_pem, const std::string& key_pem) {
    BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!cert) return SslErr("certificate");
    BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) return SslErr("private key");
    if (X509_check_private_key(cert.get(), key.get()) != 1) return SslErr("certificate and key do not match");
    return {};
}

// A bundle that is sent must be PKCS #12 whose integrity check passes with the password.
Err CheckPkcs12(const std::string& der, const std::string& password) {
    // d2i_PKCS12 moves the pointer it is given past the parsed bytes, hence the separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) return SslErr("pfx");
    if (PKCS12_mac_present(p12.get()) &&
        PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) != 1)
        return SslErr("pfx password");
    return {};
}

// The service's answer: cert and key are PEM text, pfx is a Base64-encoded bundle opened by
// password, and msg goes into the error when status is false.
struct OnlineReply {
    bool status = false;
    std::string cert, key, pfx, password, msg;
    PL_RECORD(OnlineReply, PL_FIELD(status, "status"), PL_FIELD(cert, "cert"), PL_FIELD(key, "key"), PL_FIELD(pfx, "pfx"),
              PL_FIELD(password, "password"), PL_FIELD(msg, "msg"))
};

}  // namespace

void SetServerIpSource(ServerIpSource source) {
    std::lock_guard lk(g_ip_mu);
    g_ip_source = std::move(source);
}

// No addresses are set, so the authority's certificate carries no alternative names.
certTemplate generateCACertTemplate() {
    certTemplate t;
    t.serial = RandomSerial();
    std::tie(t.not_before, t.not_after) = OneYearFromNow();
    t.is_ca = true;
    t.key_bits = kCaKeyBits;
    return t;
}

Result<CertPair> generateCACert(const certTemplate& tpl) { return MakeCert(tpl, nullptr, nullptr); }

certTemplate generateCertTemplate(const std::vector<std::string>& ip_addresses) {
    certTemplate t;
    t.serial = RandomSerial();
    std::tie(t.not_before, t.not_after) = OneYearFromNow();
    t.is_ca = false;
    // 2048 bits: current TLS libraries refuse shorter RSA keys for a server.
    t.key_bits = kServerKeyBits;
    t.ip_addresses = ip_addresses;
    return t;
}

// Takes the authority as PEM, so it serves a stored authority as well as one just made; failures
// are logged here and also returned.
Result<CertPair> createCertWithRoot(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                                    const std::vector<std::string>& ip_addresses) {
    auto root = loadRootCertificate(ca_cert_pem, ca_key_pem);
    if (!root) {
        logging::Error("加载CA根证书失败：", root.err());
        return root.err();
    }
    auto pair = MakeCert(generateCertTemplate(ip_addresses), root->cert.get(), root->key.get());
    if (!pair) {
        logging::Error("签发证书失败：", pair.err());
        return pair.err();
    }
    return pair;
}

// The authority lives for this one call. Its key and certificate are dropped and just the server
// pair is returned, so no later certificate can be signed by the same authority.
Result<CertPair> createCertWithDynamic(const std::vector<std::string>& ip_addresses) {
    auto ca = generateCACert(generateCACertTemplate());
    if (!ca) return ca.err();
    return createCertWithRoot(ca->cert_pem, ca->key_pem, ip_addresses);
}

selfSignedCertProvider selfSignedCertProvider::Default() {
    return {common::AbsPath("./ssl/certificate.pem"), common::AbsPath("./ssl/privateKey.pem"),
            common::AbsPath("./ssl/kezir_root.pfx"), common::AbsPath("./ssl/root_password.pl")};
}

void selfSignedCertProvider::Run() const {
    // If one of the two files is missing, both are made anew, since a new key would not fit an old
    // certificate.
    if (common::PathExists(certFile) && common::PathExists(privateKeyFile)) return;
    logging::Debug("检测到未配置SSL证书，正在生成自签证书...");
    if (auto e = createOnline()) {
        logging::Debug("在线申请自签证书失败：", e);
        // createOffline has logged its own failure, so this return just skips the success message.
        if (createOffline()) return;
    }
    logging::Debug("生成自签证书成功");
}

Err selfSignedCertProvider::createOnline() const {
    const std::string url = settings::VendorUrl("/pl_cert");
    // Without a vendor host no request is made, and Run goes straight on to the offline pair.
    if (url.empty()) return Err("no vendor API host set");
    const auto [public_ip, local_ip] = ServerIp();
    Json data = Json::object();
    data["action"] = "get_domain_cert";
    data["company"] = "Palisor面板";
    data["panel"] = 1;
    data["uid"] = 0;
    data["access_key"] = std::string(32, 'a');
    data["domain"] = public_ip + "," + local_ip;
    auto encoded = JsonEncode(data);
    if (!encoded) return encoded.err();

    pub::HttpClient client = pub::GetHttpClient(60);
    // The JSON travels as the single form field "data". Escaping keeps an & or + inside it from
    // being read as form syntax.
    auto resp = client.Do("POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, "data=" + core::QueryEscape(*encoded));
    if (!resp) return resp.err();
    if (resp->status != 200) {
        logging::Debug("在线申请自签证书失败：", resp->body);
        return Err("在线申请自签证书失败");
    }
    auto body = JsonDecode(resp->body);
    if (!body) return body.err();
    OnlineReply reply;
    if (auto e = FromJson(*body, reply)) return e;
    if (!reply.status) {
        logging::Debug("在线申请自签证书失败：", resp->body);
        return Err("在线申请自签证书失败：" + reply.msg);
    }
    // A reply that cannot serve HTTPS must not take the place of the offline pair: once both
    // files exist nothing would replace them.
    if (auto e = CheckPair(reply.cert, reply.key)) return Err("在线申请自签证书失败：" + e.Error());
    // Decoded and checked before the first write, so a bad bundle leaves the existing files
    // untouched. An empty pfx is accepted and stored as an empty file.
    auto pfx = common::Base64StdDecode(reply.pfx);
    if (!pfx) return pfx.err();
    if (!pfx->empty())
        if (auto e = CheckPkcs12(*pfx, reply.password)) return Err("在线申请自签证书失败：" + e.Error());

    if (auto e = common::MkdirAll(common::DirName(certFile))) return e;
    // The certificate may be read by others, while the key, bundle and password are limited to the
    // owner. An error in any of these writes makes Run continue with createOffline, which writes
    // certificate and key again as a matching pair.
    if (auto e = common::WriteFileAtomic(certFile, reply.cert, 0644)) return e;
    if (auto e = common::WriteFileAtomic(privateKeyFile, reply.key, 0600)) return e;
    if (auto e = common::WriteFileAtomic(pfxFile, *pfx, 0600)) return e;
    return common::WriteFileAtomic(pfxPwdFile, reply.password, 0600);
}

Err selfSignedCertProvider::createOffline() const {
    // Logs the error and hands it back, so that each exit below is logged once.
    auto fail = [](const Err& e) {
        logging::Error("生成自签证书失败：", e);
        return e;
    };
    if (auto e = common::MkdirAll(common::DirName(certFile))) return fail(e);
    const auto [public_ip, local_ip] = ServerIp();
    // This path makes no PKCS #12 bundle; pfxFile and pfxPwdFile are not written.
    auto pair = createCertWithDynamic({public_ip, local_ip});
    if (!pair) return fail(pair.err());
    if (auto e = common::WriteFileAtomic(certFile, pair->cert_pem, 0644)) return fail(e);
    if (auto e = common::WriteFileAtomic(privateKeyFile, pair->key_pem, 0600)) return fail(e);
    return {};
}

void SelfSignedCertProvider() { selfSignedCertProvider::Default().Run(); }

}  // namespace pl::providers
