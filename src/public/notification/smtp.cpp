/*
 * Sends one mail through a libcurl easy handle and reads the port lists that choose how TLS
 * starts. SendMail sets its options first; curl_easy_perform then runs the whole session and calls
 * ReadMessage to pull the message text piece by piece. The port picks an smtps or smtp URL, and
 * for smtp the port and host together decide whether TLS is required or merely tried.
 */
#include "public/notification/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/settings.h"
#include "public/checks.h"

namespace pl::notification {
namespace {

// A read position in a borrowed text. off never passes text->size(), so the subtraction in
// ReadMessage cannot wrap.
struct Source {
    const std::string* text;
    size_t off = 0;
};

// libcurl asks for at most size * n bytes per call; returning 0 once nothing is left ends the
// upload.
size_t ReadMessage(char* out, size_t size, size_t n, void* user) {
    auto* s = static_cast<Source*>(user);
    const size_t left = s->text->size() - s->off;
    const size_t take = std::min(left, size * n);
    std::memcpy(out, s->text->data() + s->off, take);
    s->off += take;
    return take;
}

bool IsLocalHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string Angle(const std::string& address) { return "<" + address + ">"; }

// Whether the port is in a comma-separated list.
bool Listed(const std::string& list, const std::string& port) {
    // Elements are compared whole and untrimmed, so a space after a comma counts as part of the
    // port. With "465,2465" and port "2465", the first pass compares "465", the second starts at 4
    // and matches.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, port) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool ImplicitTlsPort(const std::string& port) {
    return Listed(settings::Get("PALISOR_SMTP_TLS_PORTS", "465"), port);
}
bool StartTlsPort(const std::string& port) { return Listed(settings::Get("PALISOR_SMTP_STARTTLS_PORTS", "587"), port); }

Err SendMail(const MailEnvelope& mail) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Err("smtp: curl_easy_init failed");
    const bool implicit_tls = ImplicitTlsPort(mail.port);
    const std::string host = pub::IsIpv6(mail.host) ? "[" + mail.host + "]" : mail.host;
    const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" + mail.port;
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(kSmtpTimeoutSeconds));
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!implicit_tls) {
        // The submission port: STARTTLS or nothing. Elsewhere TLS when offered, and the
        // password never crosses the network in the clear.
        const bool must = StartTlsPort(mail.port) || !IsLocalHost(mail.host);
        curl_easy_setopt(c, CURLOPT_USE_SSL, must ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = settings::CaBundle();
    if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, mail.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    const std::string from = Angle(mail.user);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    // curl_slist_append copies each string, so the temporary from Angle may die at once. The list
    // itself is not copied by the handle and must outlive curl_easy_perform, which rcpt_guard
    // ensures.
    curl_slist* rcpt = nullptr;
    for (const auto& r : mail.receivers) rcpt = curl_slist_append(rcpt, Angle(r).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    Source src{&mail.message};
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return Err(std::string("smtp: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    return {};
}

}  // namespace pl::notification
