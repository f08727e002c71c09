#pragma once
// Certificates from Let's Encrypt through acme.sh (handler type Acmesh under /api/acmesh/):
// HTTP validation in the site's web root and manual DNS validation, filed in the certificate
// store and deployed to the site. acme.sh runs one at a time, each run under a time limit.
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Acmesh {
    core::ResponsePtr InstallAcme(core::Request& r);
    core::ResponsePtr ApplyCert(core::Request& r);
    core::ResponsePtr RenewCert(core::Request& r);
    core::ResponsePtr GetTest(core::Request& r);
};

// Registers the routes. Call once at start, in every role.
void RegisterAcmesh();

namespace acme {

// Settings: the acme.sh program (PALISOR_ACME_SH), whether a missing socat or acme.sh may be
// installed (PALISOR_ACME_INSTALL, "1" by default, "0" to forbid) and the limit of one run in
// seconds (PALISOR_ACME_TIMEOUT, 300).
std::string AcmeProgram();

// The ACME account's contact: the administrator's address of the alert mail settings (the first
// receiver, else the sender), "" when none is set. Without one the account is registered without
// a contact where the authority allows it (Let's Encrypt), else the registration is refused.
std::string GetSslEmail();
// The acme.sh arguments that register the account for the authority: with "-m" and the contact,
// without a contact for Let's Encrypt, else the refusal that asks for a mail address.
Result<std::vector<std::string>> RegisterArgs(const std::string& email, const std::string& server);
Err InstallAcme(const std::string& email, const std::string& server);
Result<std::string> ApplyCert(const std::vector<std::string>& domains, const std::string& method,
                              const std::string& email, const std::string& site_id);
Result<std::string> RenewCert(const std::vector<std::string>& domains, const std::string& email,
                              const std::string& method, const std::string& site_id);
Result<std::string> GetCert();

// (message, success) of an acme.sh output; the record lines "name" + 7 blanks + "value".
std::pair<std::string, bool> ParseErrorInfo(const std::string& output);
std::string GetTxtRecord(const std::string& output);

// A domain that may become an argument: a host name (wildcard allowed), never an option.
bool IsAcmeDomain(const std::string& domain);

// The renewal job's body: renews every Let's Encrypt certificate of ssl_info that ends within
// `days_left` days, with the method it was issued by. Gives the number renewed.
int RenewDueCertificates(int days_left = 30);

}  // namespace acme
}  // namespace pl::modules
