#pragma once
// One mail sent over SMTP (libcurl) with PLAIN authentication. Port 465 speaks TLS from the
// first byte, 587 must switch to TLS with STARTTLS; on any other port the session switches to
// TLS when the server offers it, and the password is only sent over TLS or to the local host.
// The server's certificate is verified for the host name (system CAs plus PALISOR_CA_BUNDLE).
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::notification {

struct MailEnvelope {
    std::string host;
    std::string port;
    std::string user;  // also the sender
    std::string password;
    std::vector<std::string> receivers;
    std::string message;  // the whole message: header lines, blank line, body
};

// Time limit of one SMTP session.
inline constexpr int kSmtpTimeoutSeconds = 60;

Err SendMail(const MailEnvelope& mail);

// Ports that speak TLS from the first byte (PALISOR_SMTP_TLS_PORTS, "465") and ports that must
// switch with STARTTLS (PALISOR_SMTP_STARTTLS_PORTS, "587"); comma-separated lists.
bool ImplicitTlsPort(const std::string& port);
bool StartTlsPort(const std::string& port);

}  // namespace pl::notification
