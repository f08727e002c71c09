#pragma once
// A mail server on 127.0.0.1 for tests: TLS from the first byte (kImplicitTls) or a plain
// greeting that offers STARTTLS (kStartTls, or kPlain without the offer). It takes AUTH PLAIN
// (with or without the initial response) against one user and password, refuses MAIL before a
// good login, and records each session: whether it was on TLS when it logged in, the envelope
// and the message as received.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/base64.h"
#include "support/loopback.h"

namespace pl::testing {

struct SmtpSession {
    bool tls_at_auth = false;
    std::string auth_user;
    bool auth_ok = false;
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::string data;  // dot-unstuffed, without the final ".\r\n"
    bool quit = false;
};

class SmtpStandin {
public:
    enum class Mode { kImplicitTls, kStartTls, kPlain };

    SmtpStandin(Mode mode, SSL_CTX* ctx, std::string user, std::string password)
        : mode_(mode), ctx_(ctx), user_(std::move(user)), password_(std::move(password)) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~SmtpStandin() {
        stop_ = true;
        shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    SmtpStandin(const SmtpStandin&) = delete;
    SmtpStandin& operator=(const SmtpStandin&) = delete;

    std::string Port() const { return std::to_string(listener_.port()); }
    // The finished sessions, after waiting up to 5 s for at least `want` of them (a client can
    // be done before the server has filed its side).
    std::vector<SmtpSession> Sessions(size_t want = 0) const {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lk(mu_);
                if (sessions_.size() >= want) return sessions_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lk(mu_);
        return sessions_;
    }

private:
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string buf;
        bool Send(const std::string& s) {
            size_t off = 0;
            while (off < s.size()) {
                int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                            : static_cast<int>(send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
                if (n <= 0) return false;
                off += static_cast<size_t>(n);
            }
            return true;
        }
        // One line without its CR LF; false when the peer went away.
        bool Line(std::string& out) {
            for (;;) {
                size_t e = buf.find("\r\n");
                if (e != std::string::npos) {
                    out = buf.substr(0, e);
                    buf.erase(0, e + 2);
                    return true;
                }
                if (!ssl || SSL_pending(ssl) == 0) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 10000) <= 0) return false;
                }
                char tmp[4096];
                int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(read(fd, tmp, sizeof tmp));
                if (n <= 0) return false;
                buf.append(tmp, static_cast<size_t>(n));
            }
        }
        bool StartTls(SSL_CTX* ctx) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            return SSL_accept(ssl) == 1;
        }
    };

    static std::string Upper(std::string s) {
        for (auto& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    static std::string Inside(const std::string& line) {
        const size_t a = line.find('<'), b = line.rfind('>');
        return a == std::string::npos || b == std::string::npos || b < a ? std::string() : line.substr(a + 1, b - a - 1);
    }

    void Loop() {
        while (!stop_) {
            const int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            Conn conn;
            conn.fd = c;
            SmtpSession s;
            Serve(conn, s);
            if (conn.ssl) {
                SSL_shutdown(conn.ssl);
                SSL_free(conn.ssl);
            }
            close(c);
            std::lock_guard lk(mu_);
            sessions_.push_back(std::move(s));
        }
    }

    bool CheckPlain(const std::string& b64, SmtpSession& s) {
        auto raw = common::Base64StdDecode(b64);
        if (!raw.ok()) return false;
        const std::string& t = *raw;  // authzid \0 user \0 password
        const size_t a = t.find('\0');
        const size_t b = a == std::string::npos ? std::string::npos : t.find('\0', a + 1);
        if (b == std::string::npos) return false;
        s.auth_user = t.substr(a + 1, b - a - 1);
        return s.auth_user == user_ && t.substr(b + 1) == password_;
    }

    void Serve(Conn& c, SmtpSession& s) {
        if (mode_ == Mode::kImplicitTls && !c.StartTls(ctx_)) return;
        if (!c.Send("220 standin ESMTP\r\n")) return;
        std::string line;
        while (c.Line(line)) {
            const std::string cmd = Upper(line.substr(0, line.find(' ')));
            if (cmd == "EHLO" || cmd == "HELO") {
                std::string r = "250-standin\r\n";
                if (mode_ == Mode::kStartTls && !c.ssl) r += "250-STARTTLS\r\n";
                r += "250 AUTH PLAIN\r\n";
                c.Send(r);
            } else if (cmd == "STARTTLS" && mode_ == Mode::kStartTls && !c.ssl) {
                c.Send("220 ready\r\n");
                if (!c.StartTls(ctx_)) return;
            } else if (cmd == "AUTH") {
                std::string rest = line.size() > 5 ? line.substr(5) : std::string();
                if (Upper(rest.substr(0, 5)) != "PLAIN") {
                    c.Send("504 unsupported\r\n");
                    continue;
                }
                std::string b64 = rest.size() > 6 ? rest.substr(6) : std::string();
                if (b64.empty()) {
                    c.Send("334 \r\n");
                    if (!c.Line(b64)) return;
                }
                s.tls_at_auth = c.ssl != nullptr;
                s.auth_ok = CheckPlain(b64, s);
                c.Send(s.auth_ok ? "235 ok\r\n" : "535 authentication failed\r\n");
            } else if (cmd == "MAIL") {
                if (!s.auth_ok) {
                    c.Send("530 authentication required\r\n");
                    continue;
                }
                s.mail_from = Inside(line);
                c.Send("250 ok\r\n");
            } else if (cmd == "RCPT") {
                s.rcpt_to.push_back(Inside(line));
                c.Send("250 ok\r\n");
            } else if (cmd == "DATA") {
                c.Send("354 go ahead\r\n");
                std::string l;
                while (c.Line(l) && l != ".") s.data += (l.rfind("..", 0) == 0 ? l.substr(1) : l) + "\r\n";
                c.Send("250 queued\r\n");
            } else if (cmd == "QUIT") {
                s.quit = true;
                c.Send("221 bye\r\n");
                return;
            } else if (cmd == "NOOP" || cmd == "RSET") {
                c.Send("250 ok\r\n");
            } else {
                c.Send("502 not implemented\r\n");
            }
        }
    }

    Mode mode_;
    SSL_CTX* ctx_;
    std::string user_, password_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<SmtpSession> sessions_;
};

}  // namespace pl::testing
