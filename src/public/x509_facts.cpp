/*
 * Turns parts of a parsed OpenSSL certificate into plain strings, freeing what OpenSSL allocates
 * on the way. A missing or unreadable part comes back as a fixed or empty value, not as an error.
 */
#include "public/x509_facts.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace pl::pub {

std::string CertTimeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "0001-01-01T00:00:00Z";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string CertNameEntry(X509_NAME* name, int nid) {
    if (!name) return {};
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer, so the text is copied by its length and the buffer freed here.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

std::vector<std::string> CertDnsNames(X509* cert) {
    std::vector<std::string> out;
    // The decoded list is a fresh copy owned by this function, hence the free below; null means
    // there is no usable extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_DNS) continue;
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::string WithoutWildcards(std::string name) {
    // The search goes on from p because the erase moves the remaining text there: "*.a.b" becomes
    // "a.b".
    for (size_t p = name.find("*."); p != std::string::npos; p = name.find("*.", p)) name.erase(p, 2);
    return name;
}

std::string OpenSslError(const char* what) {
    // The code must be read first, since clearing the queue drops it.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!code) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

}  // namespace pl::pub
