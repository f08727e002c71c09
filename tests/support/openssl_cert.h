#pragma once
// Certificate and key pairs made the way an administrator makes them: `openssl req -x509`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/fsutil.h"
#include "public/shell.h"

namespace pl::testing {

struct PemPair {
    std::string chain;  // the certificate in PEM
    std::string key;    // its private key in PEM (PKCS #8)
};

// A self-signed certificate for the names (the first is the common name) valid for `days` from
// now, with an EC P-256 key. Without san the names are not listed as DNS names.
inline PemPair MakeSelfSigned(const std::vector<std::string>& dns_names, int days = 30, bool san_list = true) {
    char tmpl[] = "/tmp/palisor-cert.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < dns_names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + dns_names[i];
    std::vector<std::string> args{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days",
                                  std::to_string(days), "-subj", "/CN=" + dns_names.front()};
    if (san_list) {
        args.push_back("-addext");
        args.push_back(san);
    }
    auto r = pub::Exec("openssl", args);
    EXPECT_FALSE(r.failure) << r.failure.Error() << r.err;
    PemPair p;
    p.chain = common::ReadFile(dir + "/cert.pem").value();
    p.key = common::ReadFile(dir + "/key.pem").value();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return p;
}

}  // namespace pl::testing
