#pragma once
// Facts read from a parsed certificate, shared by the certificate store and the file-held sites.
#include <openssl/types.h>

#include <string>
#include <vector>

namespace pl::pub {

// RFC 3339 UTC text of a certificate time; the zero time when it cannot be read.
std::string CertTimeText(const ASN1_TIME* t);
// The first entry of kind nid (e.g. NID_commonName) of a name, UTF-8; "" when there is none.
std::string CertNameEntry(X509_NAME* name, int nid);
// The DNS names of the subject-alternative-name extension, in certificate order.
std::vector<std::string> CertDnsNames(X509* cert);
// The name with every "*." removed (a folder name for a wildcard certificate).
std::string WithoutWildcards(std::string name);
// `what`, followed by OpenSSL's last error when there is one; clears the error queue.
std::string OpenSslError(const char* what);

}  // namespace pl::pub
