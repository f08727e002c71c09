#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: records what it received and answers with
// what the test scripts. Optionally speaks TLS with a certificate the test made.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/header_list.h"
#include "support/loopback.h"

namespace pl::testing {

struct StubRequest {
    std::string method, target, version;
    HeaderList headers;  // as received
    std::string body;

    std::string Header(const std::string& name) const {
        const std::string* v = FindHeader(headers, name);
        return v ? *v : std::string();
    }
    bool HasHeader(const std::string& name) const { return FindHeader(headers, name) != nullptr; }
};

// The raw reply for a request; nullopt keeps the connection open without answering until the
// client gives up (or the server stops).
using StubHandler = std::function<std::optional<std::string>(const StubRequest&)>;

inline std::string StubReply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

class StubHttpServer {
public:
    // ssl_ctx: a server context with certificate and key loaded (owned by the caller), or null.
    explicit StubHttpServer(StubHandler handler, SSL_CTX* ssl_ctx = nullptr)
        : handler_(std::move(handler)), ssl_ctx_(ssl_ctx) {
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { Loop(); });
    }
    ~StubHttpServer() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int port() const { return listener_.port(); }
    std::string Url(const std::string& path = "/") const {
        return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    }
    std::vector<StubRequest> Received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    // Waits until fd is readable or the server stops; false on stop.
    bool WaitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return !(p[1].revents & POLLIN);
    }

    void Loop() {
        for (;;) {
            if (!WaitReadable(listener_.fd())) return;
            int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
            close(c);
        }
    }

    void Serve(int c) {
        SSL* ssl = nullptr;
        if (ssl_ctx_) {
            ssl = SSL_new(ssl_ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
                SSL_free(ssl);
                return;
            }
        }
        auto recv_some = [&](char* buf, int n) -> int {
            if (!(ssl && SSL_pending(ssl) > 0) && !WaitReadable(c)) return -1;
            return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(c, buf, static_cast<size_t>(n)));
        };
        auto send_all = [&](const std::string& s) {
            size_t off = 0;
            while (off < s.size()) {
                int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                            : static_cast<int>(send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL));
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        };
        std::string data;
        char buf[8192];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            int n = recv_some(buf, sizeof buf);
            if (n <= 0) return Finish(ssl);
            data.append(buf, static_cast<size_t>(n));
        }
        StubRequest req;
        const std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const size_t s1 = first.find(' '), s2 = first.rfind(' ');
        req.method = first.substr(0, s1);
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        req.version = first.substr(s2 + 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const size_t colon = line.find(':');
            std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), v);
            pos = e + 2;
        }
        size_t want = 0;
        if (req.HasHeader("Content-Length")) want = std::stoul(req.Header("Content-Length"));
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            int n = recv_some(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            received_.push_back(req);
        }
        std::optional<std::string> reply = handler_(req);
        if (reply) {
            send_all(*reply);
        } else {
            // Hold the line until the client hangs up or the server stops.
            while (recv_some(buf, sizeof buf) > 0) {
            }
        }
        Finish(ssl);
    }

    void Finish(SSL* ssl) {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    StubHandler handler_;
    SSL_CTX* ssl_ctx_;
    LoopbackListener listener_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<StubRequest> received_;
};

}  // namespace pl::testing
