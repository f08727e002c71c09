#pragma once
// A self-signed certificate for 127.0.0.1, ::1 and localhost, made for TLS tests and benches:
// a CA of its own, so that a client can trust it through a bundle. Its key comes in the PEM forms
// that installations carry, as a PKCS #12 bundle, or loaded into a server context.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <string>
#include <utility>

namespace pl::testing {

enum class TestKey {
    kRsa2048,  // what the console itself makes
    kEcP256,   // quick to make, for stand-in servers
};

class TestCert {
public:
    explicit TestCert(TestKey kind = TestKey::kRsa2048) {
        key_ = kind == TestKey::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert_, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert_, key_, EVP_sha256());
        cert_pem_ = Written([this](BIO* b) { PEM_write_bio_X509(b, cert_); });
    }
    ~TestCert() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCert(const TestCert&) = delete;
    TestCert& operator=(const TestCert&) = delete;

    const std::string& CertPem() const { return cert_pem_; }

    // "-----BEGIN PRIVATE KEY-----" with PKCS #8 content.
    std::string Pkcs8Pem() const {
        return Written([this](BIO* b) { PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
    }
    // "-----BEGIN RSA PRIVATE KEY-----" with PKCS #1 content (an RSA key).
    std::string Pkcs1Pem() const {
        return Written(
            [this](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
    }
    // PKCS #1 content under the "PRIVATE KEY" label, as earlier installations wrote it.
    std::string Pkcs1UnderPkcs8LabelPem() const {
        std::string s = Pkcs1Pem();
        for (const char* from : {"BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY"}) {
            std::string f = from;
            std::string to = f.substr(0, f.find("RSA ")) + "PRIVATE KEY";
            s.replace(s.find(f), f.size(), to);
        }
        return s;
    }
    // Certificate and key as a DER PKCS #12 bundle under the password.
    std::string Pkcs12Der(const std::string& password) const {
        PKCS12* p12 = PKCS12_create(password.c_str(), "root", key_, cert_, nullptr, 0, 0, 0, 0, 0);
        std::string s = Written([p12](BIO* b) { i2d_PKCS12_bio(b, p12); });
        PKCS12_free(p12);
        return s;
    }

    // The certificate and the PKCS #8 key as files, for a server that loads them.
    bool WriteFiles(const std::string& cert_file, const std::string& key_file) const {
        std::ofstream c(cert_file, std::ios::binary | std::ios::trunc);
        c << cert_pem_;
        std::ofstream k(key_file, std::ios::binary | std::ios::trunc);
        k << Pkcs8Pem();
        c.close();
        k.close();
        return c.good() && k.good();
    }

    // A server context for stand-in TLS servers (owned by the caller).
    SSL_CTX* ServerContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert_);
        SSL_CTX_use_PrivateKey(ctx, key_);
        return ctx;
    }

private:
    // What write puts into a memory BIO.
    template <class Write>
    static std::string Written(const Write& write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<size_t>(n));
        BIO_free(b);
        return s;
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string cert_pem_;
};

}  // namespace pl::testing
