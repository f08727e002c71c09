#include "providers/self_signed_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/base64.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/http_types.h"
#include "support/stub_http_server.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::providers {
namespace {

using pl::testing::FileMode;
using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;
using pl::testing::TestCert;
using pl::testing::TestKey;

// What the stand-in vendor hands out: a pair and the same as a PKCS #12 bundle.
struct IssuedPair {
    TestCert cert{TestKey::kEcP256};
    std::string cert_pem = cert.CertPem();
    std::string key_pem = cert.Pkcs8Pem();
    std::string pfx;
    explicit IssuedPair(const std::string& pfx_password = "pfx-pass") : pfx(cert.Pkcs12Der(pfx_password)) {}
};

// The value of a form body that holds the one field.
std::string FormValue(const std::string& body, const std::string& name) {
    const std::string lead = name + "=";
    if (body.rfind(lead, 0) != 0) return {};
    auto value = core::QueryUnescape(std::string_view(body).substr(lead.size()));
    return value.ok() ? value.value() : std::string();
}

std::vector<std::string> SanIps(X509* x) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_IPADD) {
            out.push_back("non-IP name");
            continue;
        }
        const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
        char buf[64];
        inet_ntop(ip->length == 4 ? AF_INET : AF_INET6, ip->data, buf, sizeof buf);
        out.emplace_back(buf);
    }
    GENERAL_NAMES_free(names);
    return out;
}

class CertProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PALISOR_VENDOR_API");
        unsetenv("PALISOR_CA_BUNDLE");
        SetServerIpSource([] { return std::pair<std::string, std::string>("203.0.113.7", "127.0.0.1"); });
    }
    void TearDown() override {
        unsetenv("PALISOR_VENDOR_API");
        unsetenv("PALISOR_CA_BUNDLE");
        SetServerIpSource(nullptr);
    }
    std::string Ssl(const std::string& name) const { return home.Home("ssl/" + name); }
    std::string Read(const std::string& name) const { return pl::testing::ReadText(Ssl(name)); }
    // A stand-in vendor over TLS whose certificate the console trusts through the extra bundle.
    void TrustVendor(const TestCert& tls) {
        const std::string bundle = home.Home("vendor-ca.pem");
        std::ofstream(bundle) << tls.CertPem();
        setenv("PALISOR_CA_BUNDLE", bundle.c_str(), 1);
    }

    // Checks the pair in ./ssl as the HTTPS server would load it, and what the certificate says.
    void ExpectOfflinePair(const std::vector<std::string>& ips) {
        ASSERT_EQ(FileMode(Ssl("certificate.pem")), 0644u);
        ASSERT_EQ(FileMode(Ssl("privateKey.pem")), 0600u);
        EXPECT_EQ(Read("privateKey.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, Ssl("certificate.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, Ssl("privateKey.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
        SSL_CTX_free(ctx);

        FILE* f = fopen(Ssl("certificate.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(x, nullptr);
        EVP_PKEY* pub = X509_get0_pubkey(x);
        EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
        EXPECT_EQ(SanIps(x), ips);
        EXPECT_EQ(X509_check_ca(x), 0);
        const uint32_t ku = X509_get_key_usage(x);
        EXPECT_TRUE(ku & KU_DIGITAL_SIGNATURE);
        EXPECT_TRUE(ku & KU_DATA_ENCIPHERMENT);
        EXPECT_FALSE(ku & KU_KEY_ENCIPHERMENT);
        EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_CLIENT | XKU_SSL_SERVER));
        char cn[64] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        EXPECT_STREQ(cn, "Palisor");
        int days = 0, secs = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_TRUE(days == 365 || days == 366) << days;
        X509_free(x);
        EXPECT_FALSE(common::PathExists(Ssl("kezir_root.pfx")));
        EXPECT_FALSE(common::PathExists(Ssl("root_password.pl")));
    }

    pl::testing::TempHome home;
};

TEST_F(CertProviderTest, WithoutVendorHostTheOfflinePairIsWritten) {
    SelfSignedCertProvider();
    ExpectOfflinePair({"203.0.113.7", "127.0.0.1"});
}

TEST_F(CertProviderTest, ServerCertificateNamesOnlyParsableAddressesOnce) {
    SetServerIpSource([] { return std::pair<std::string, std::string>("127.0.0.1", "127.0.0.1"); });
    SelfSignedCertProvider();
    ExpectOfflinePair({"127.0.0.1"});

    auto pair = createCertWithDynamic({"not-an-ip", "2001:db8::1", "10.0.0.300"});
    ASSERT_TRUE(pair.ok()) << pair.err().Error();
    BIO* b = BIO_new_mem_buf(pair->cert_pem.data(), static_cast<int>(pair->cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(SanIps(x), std::vector<std::string>{"2001:db8::1"});
    X509_free(x);
    BIO_free(b);
}

TEST_F(CertProviderTest, ExistingPairIsKeptAndNothingIsRequested) {
    TestCert tls(TestKey::kEcP256);
    SSL_CTX* ctx = tls.ServerContext();
    {
        StubHttpServer vendor([](const StubRequest&) { return StubReply(500, "no"); }, ctx);
        TrustVendor(tls);
        setenv("PALISOR_VENDOR_API", vendor.Url("").c_str(), 1);
        common::MkdirAll(home.Home("ssl"));
        ASSERT_FALSE(common::WriteFileAtomic(Ssl("certificate.pem"), "cert by the administrator"));
        ASSERT_FALSE(common::WriteFileAtomic(Ssl("privateKey.pem"), "key by the administrator", 0600));
        SelfSignedCertProvider();
        EXPECT_EQ(Read("certificate.pem"), "cert by the administrator");
        EXPECT_EQ(Read("privateKey.pem"), "key by the administrator");
        EXPECT_TRUE(vendor.Received().empty());

        // Only the key present: a new pair replaces it.
        ASSERT_EQ(::unlink(Ssl("certificate.pem").c_str()), 0);
        SelfSignedCertProvider();
        EXPECT_EQ(vendor.Received().size(), 1u);
        ExpectOfflinePair({"203.0.113.7", "127.0.0.1"});
    }
    SSL_CTX_free(ctx);
}

TEST_F(CertProviderTest, OnlinePairFromTheVendor) {
    TestCert tls(TestKey::kEcP256);
    IssuedPair issued("s3cret");
    SSL_CTX* ctx = tls.ServerContext();
    {
        StubHttpServer vendor(
            [&](const StubRequest&) {
                Json reply = Json::object();
                reply["status"] = true;
                reply["cert"] = issued.cert_pem;
                reply["key"] = issued.key_pem;
                reply["pfx"] = common::Base64StdEncode(issued.pfx);
                reply["password"] = "s3cret";
                return StubReply(200, JsonDump(reply));
            },
            ctx);
        TrustVendor(tls);
        setenv("PALISOR_VENDOR_API", vendor.Url("/").c_str(), 1);
        SelfSignedCertProvider();

        const auto got = vendor.Received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/pl_cert");
        EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        auto data = JsonDecode(FormValue(got[0].body, "data"));
        ASSERT_TRUE(data.ok()) << got[0].body;
        EXPECT_EQ((*data)["action"], "get_domain_cert");
        EXPECT_EQ((*data)["company"], "Palisor面板");
        EXPECT_EQ((*data)["panel"], 1);
        EXPECT_EQ((*data)["uid"], 0);
        EXPECT_EQ((*data)["access_key"].get<std::string>().size(), 32u);
        EXPECT_EQ((*data)["domain"], "203.0.113.7,127.0.0.1");
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(Read("certificate.pem"), issued.cert_pem);
    EXPECT_EQ(Read("privateKey.pem"), issued.key_pem);
    EXPECT_EQ(Read("kezir_root.pfx"), issued.pfx);
    EXPECT_EQ(Read("root_password.pl"), "s3cret");
    EXPECT_EQ(FileMode(Ssl("certificate.pem")), 0644u);
    for (const char* secret : {"privateKey.pem", "kezir_root.pfx", "root_password.pl"}) EXPECT_EQ(FileMode(Ssl(secret)), 0600u) << secret;
}

// Every way the online path can fail ends with the offline pair.
TEST_F(CertProviderTest, FailedOnlineRequestFallsBackToOffline) {
    TestCert tls(TestKey::kEcP256);
    IssuedPair issued("s3cret");
    IssuedPair other;
    auto reply_with = [&](bool status, const std::string& key, const std::string& password) {
        Json r = Json::object();
        r["status"] = status;
        r["cert"] = issued.cert_pem;
        r["key"] = key;
        r["pfx"] = common::Base64StdEncode(issued.pfx);
        r["password"] = password;
        r["msg"] = "quota exhausted";
        return StubReply(200, JsonDump(r));
    };
    struct Case {
        const char* what;
        std::string reply;
        bool trusted = true;
    } cases[] = {
        {"status false", reply_with(false, issued.key_pem, "s3cret")},
        {"status 500", StubReply(500, R"({"status":true})")},
        {"not JSON", StubReply(200, "<html>")},
        {"key of another certificate", reply_with(true, other.key_pem, "s3cret")},
        {"wrong bundle password", reply_with(true, issued.key_pem, "guess")},
        {"vendor certificate not trusted", reply_with(true, issued.key_pem, "s3cret"), false},
    };
    SSL_CTX* ctx = tls.ServerContext();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StubHttpServer vendor([&](const StubRequest&) { return c.reply; }, ctx);
        if (c.trusted) TrustVendor(tls);
        else unsetenv("PALISOR_CA_BUNDLE");
        setenv("PALISOR_VENDOR_API", vendor.Url("").c_str(), 1);
        std::filesystem::remove_all(home.Home("ssl"));
        SelfSignedCertProvider();
        EXPECT_NE(Read("certificate.pem"), issued.cert_pem);
        ExpectOfflinePair({"203.0.113.7", "127.0.0.1"});
    }
    SSL_CTX_free(ctx);
}

TEST_F(CertProviderTest, RootCertificateMustParse) {
    auto r = createCertWithRoot("not a certificate", "not a key", {"127.0.0.1"});
    EXPECT_FALSE(r.ok());
    const certTemplate ca = generateCACertTemplate();
    EXPECT_TRUE(ca.is_ca);
    EXPECT_EQ(ca.key_bits, 4096);
    EXPECT_GT(ca.serial, 0u);
    EXPECT_LT(ca.serial, uint64_t{1} << 63);
}

}  // namespace
}  // namespace pl::providers
