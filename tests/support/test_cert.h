#pragma once
// A self-signed 2048-bit RSA certificate for 127.0.0.1 and ::1, made for TLS tests, with its
// key in the PEM forms that installations carry.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace pl::testing {

class RsaTestCert {
public:
    RsaTestCert() {
        key_ = EVP_RSA_gen(2048);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key_);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, key_, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        cert_pem_ = Drain(b);
        BIO_free(b);
        X509_free(x);
    }
    ~RsaTestCert() { EVP_PKEY_free(key_); }
    RsaTestCert(const RsaTestCert&) = delete;
    RsaTestCert& operator=(const RsaTestCert&) = delete;

    const std::string& CertPem() const { return cert_pem_; }

    // "-----BEGIN PRIVATE KEY-----" with PKCS #8 content.
    std::string Pkcs8Pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
        std::string s = Drain(b);
        BIO_free(b);
        return s;
    }
    // "-----BEGIN RSA PRIVATE KEY-----" with PKCS #1 content.
    std::string Pkcs1Pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
        std::string s = Drain(b);
        BIO_free(b);
        return s;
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

    // A server context for stand-in TLS servers (owned by the caller).
    SSL_CTX* ServerContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, x);
        SSL_CTX_use_PrivateKey(ctx, key_);
        X509_free(x);
        BIO_free(cb);
        return ctx;
    }

private:
    static std::string Drain(BIO* b) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        return std::string(p, static_cast<size_t>(n));
    }

    EVP_PKEY* key_ = nullptr;
    std::string cert_pem_;
};

}  // namespace pl::testing
