#pragma once
// The console's own HTTPS certificate: when ./ssl/certificate.pem or ./ssl/privateKey.pem is
// missing at start, a pair is asked of the vendor's cloud API and, failing that, made locally
// under a certificate authority made for the occasion and thrown away.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::providers {

struct selfSignedCertProvider {
    std::string certFile;        // server certificate, PEM, 0644
    std::string privateKeyFile;  // its private key, PEM (PKCS #1), 0600
    std::string pfxFile;         // the vendor's root bundle (PKCS #12), online path only, 0600
    std::string pfxPwdFile;      // the bundle's password, online path only, 0600

    // The four files under ./ssl.
    static selfSignedCertProvider Default();

    // Does nothing when both the certificate and the key exist; otherwise the online path,
    // then the offline path. Failures are logged, never raised.
    void Run() const;
    Err createOnline() const;
    Err createOffline() const;
};

// The provider for the start-up list (always list, every role).
void SelfSignedCertProvider();

// The server's (public, local) addresses that the certificate names.
using ServerIpSource = std::function<std::pair<std::string, std::string>()>;
// Replaces the address source (nullptr restores the stand-in that gives 127.0.0.1 twice).
void SetServerIpSource(ServerIpSource source);

// One certificate and its key in PEM.
struct CertPair {
    std::string cert_pem;  // "CERTIFICATE"
    std::string key_pem;   // "RSA PRIVATE KEY"
};

// What a certificate made here says of itself.
struct certTemplate {
    uint64_t serial = 0;
    int64_t not_before = 0;  // unix seconds
    int64_t not_after = 0;
    bool is_ca = false;
    int key_bits = 0;
    std::vector<std::string> ip_addresses;  // subject alternative names; unparsable ones left out
};

certTemplate generateCACertTemplate();
// A self-signed authority.
Result<CertPair> generateCACert(const certTemplate& tpl);
certTemplate generateCertTemplate(const std::vector<std::string>& ip_addresses);
// A server certificate for the addresses, signed by the authority in PEM.
Result<CertPair> createCertWithRoot(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                                    const std::vector<std::string>& ip_addresses);
// A new authority, then a server certificate for the addresses signed by it.
Result<CertPair> createCertWithDynamic(const std::vector<std::string>& ip_addresses);

// Key sizes: the authority's and the server certificate's (RSA).
inline constexpr int kCaKeyBits = 4096;
inline constexpr int kServerKeyBits = 2048;

}  // namespace pl::providers
