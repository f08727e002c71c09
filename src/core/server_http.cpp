// The HTTPS listener. Network I/O runs on one thread per core the process may run on, each with
// an asynchronous loop of its own (a connection stays on the loop that accepted it). The loop
// runs each parsed request's pipeline itself as far as it needs no worker: static files, the
// not-found page and guard refusals are answered there. An API request goes on to a worker of a
// bounded pool, so a handler may block (database, engine calls) without holding up other
// connections; while every worker is stuck in a slow request the pool makes more, so slow
// requests do not starve the others. A worker writes its reply back through the connection's
// loop. A handler that answers later (AsyncResponse) holds no thread while it waits.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/common/base64.h"
#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/server.h"
#include "core/server_internal.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "core/worker_pool.h"

namespace pl::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kStreamThreshold = 64 * 1024;  // replies larger than this are streamed
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFirstRead = 1000;
constexpr size_t kDrainBudget = 4 << 20;  // bytes read and dropped after refusing a request
// After a refused body the client may still be sending it: what it sends is read and dropped
// (each piece within kDrainTimeout, at most this much for this long), so that closing the
// connection does not reset it before the client has read the answer.
constexpr uint64_t kOversizeDrainBudget = 1ULL << 30;
constexpr std::chrono::seconds kOversizeDrainTime{30};
constexpr std::chrono::seconds kCloseTimeout{3};
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr const char* kRestartText = "检测到panic错误，正在尝试重启Web服务...";

// ---- TLS ----

std::string OpensslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

// DER bytes of the first PEM block, whatever its label.
std::string FirstPemBlock(const std::string& pem) {
    size_t begin = pem.find("-----BEGIN ");
    if (begin == std::string::npos) return {};
    size_t body = pem.find('\n', begin);
    size_t end = pem.find("-----END ", begin);
    if (body == std::string::npos || end == std::string::npos || end < body) return {};
    std::string b64;
    for (size_t i = body + 1; i < end; ++i) {
        char c = pem[i];
        if (c == ':') return {};  // encrypted legacy block with headers
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    auto der = common::Base64StdDecode(b64);
    return der.ok() ? std::move(der).value() : std::string();
}

int NoPassword(char*, int, int, void*) { return 0; }

Err LoadCertificate(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
        return Err("load certificate " + cert_file + ": " + OpensslErrors());
    auto key = common::ReadFile(key_file);
    if (!key.ok()) return key.err();
    EVP_PKEY* pkey = nullptr;
    if (BIO* bio = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()))) {
        pkey = PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr);
        BIO_free(bio);
    }
    if (!pkey) {
        // Keys written by earlier installations hold PKCS #1 content under the "PRIVATE KEY"
        // label: decode the block and let the DER decoder tell the form.
        ERR_clear_error();
        const std::string der = FirstPemBlock(key.value());
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (!der.empty()) pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    }
    if (!pkey) return Err("load private key " + key_file + ": " + OpensslErrors());
    const int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (ok != 1) return Err("use private key " + key_file + ": " + OpensslErrors());
    if (SSL_CTX_check_private_key(ctx) != 1) return Err("private key does not match the certificate");
    return {};
}

}  // namespace

Err CheckCertificateFiles(const std::string& cert_file, const std::string& key_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Err("SSL_CTX_new failed");
    Err e = LoadCertificate(ctx, cert_file, key_file);
    SSL_CTX_free(ctx);
    return e;
}

namespace {

// The handshake failure as the error log words it; the usual noise gets its fixed ending.
std::string HandshakeErrorText(const ErrorCode& ec) {
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset)
        return "EOF";
    if (ec.category() == net::error::get_ssl_category()) {
        const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        switch (reason) {
            case SSL_R_HTTP_REQUEST:
            case SSL_R_HTTPS_PROXY_REQUEST:
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_PACKET_LENGTH_TOO_LONG:
                return "first record does not look like a TLS handshake";
            case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
            case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
                return "remote error: tls: unknown certificate";
            default:
                break;
        }
    }
    return ec.message();
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string ReasonPhrase(int status) {
    auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    if (r == "<unknown-status>") return "status code " + std::to_string(status);
    return std::string(r);
}

bool IsTokenName(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

class Connection;

// The bytes of a reply: copies, and views of data that lives as long as the process (files
// compiled into the program), sent without copying.
struct Outgoing {
    std::vector<std::string> owned;
    std::vector<std::pair<bool, size_t>> order;  // (owned?, index into owned or views)
    std::vector<std::string_view> views;

    void Append(std::string_view bytes) {
        if (bytes.empty()) return;
        if (!order.empty() && order.back().first) owned.back().append(bytes);
        else {
            owned.emplace_back(bytes);
            order.emplace_back(true, owned.size() - 1);
        }
    }
    void AppendStatic(std::string_view bytes) {
        if (bytes.empty()) return;
        views.push_back(bytes);
        order.emplace_back(false, views.size() - 1);
    }
    // The stream sends each buffer as TLS records of its own: the head alone would be a record
    // (an encryption and a send) of its own. The first buffer takes the start of a view after it
    // up to one whole record, so the rest of the view goes out in whole records too.
    void FillFirstRecord() {
        constexpr size_t kRecord = 16384;  // TLS's largest record
        if (order.size() < 2 || !order[0].first || order[1].first) return;
        std::string& first = owned[order[0].second];
        std::string_view& next = views[order[1].second];
        if (first.size() >= kRecord) return;
        const size_t n = std::min(kRecord - first.size(), next.size());
        first.append(next.substr(0, n));
        next.remove_prefix(n);
        if (next.empty()) order.erase(order.begin() + 1);
    }
    void Clear() {
        owned.clear();
        order.clear();
        views.clear();
    }
    bool Empty() const { return order.empty(); }
    std::vector<net::const_buffer> Buffers() const {
        std::vector<net::const_buffer> b;
        b.reserve(order.size());
        for (auto [is_owned, i] : order) {
            if (is_owned) b.emplace_back(owned[i].data(), owned[i].size());
            else b.emplace_back(views[i].data(), views[i].size());
        }
        return b;
    }
    // The first bytes, for sniffing a content type.
    std::string Head(size_t n) const {
        std::string h;
        for (auto [is_owned, i] : order) {
            std::string_view v = is_owned ? std::string_view(owned[i]) : views[i];
            h.append(v.substr(0, n - h.size()));
            if (h.size() >= n) break;
        }
        return h;
    }
    std::string Flatten() const {
        std::string all;
        for (auto [is_owned, i] : order) all += is_owned ? std::string_view(owned[i]) : views[i];
        return all;
    }
};

struct Server::Impl {
    explicit Impl(Server& s) : owner(s), tls(ssl::context::tls_server) {}

    Server& owner;
    ssl::context tls;
    std::unique_ptr<internal::WorkerPool> pool;
    ServerOptions opt;
    uint64_t max_body = 0;

    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    bool serving = false;
    bool done = false;      // Serve should tear down and return
    bool finished = false;  // Serve has torn down
    Err fatal;
    int port = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> loop_stopped{false};

    std::mutex conns_mu;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

    // Asynchronous replies requests wait for; those still unanswered when the server stops get
    // an answer then, so that nothing continues a request after the server is gone.
    std::mutex waiting_mu;
    std::vector<std::weak_ptr<AsyncReply>> waiting;
    void Waits(const std::shared_ptr<AsyncReply>& reply) {
        std::lock_guard lk(waiting_mu);
        if (waiting.size() >= 64 && (waiting.size() & (waiting.size() - 1)) == 0) {
            std::erase_if(waiting, [](const std::weak_ptr<AsyncReply>& w) {
                auto r = w.lock();
                return !r || r->Resolved();
            });
        }
        waiting.push_back(reply);
    }

    std::vector<std::thread> threads;
    std::chrono::milliseconds accept_backoff{0};

    // One loop per network thread; a connection stays on the loop it was accepted onto, so
    // its handlers never run on two threads at once and the loops share no lock. Destroyed
    // first, so that handlers still queued in them drop their connections while everything
    // above is alive.
    std::vector<std::unique_ptr<net::io_context>> loops;
    size_t next_loop = 0;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> accept_timer;

    Err Listen();
    Err Serve();
    void Shutdown();
    void DoAccept();
    void OnAccept(ErrorCode ec, tcp::socket socket);
    void Teardown();
    void RunLoop(net::io_context& loop);
    void Finish(Err err);
};

// ---- one connection ----

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& core, tcp::socket&& socket) : core_(core), stream_(std::move(socket), core.tls) {}

    ~Connection() {
        std::lock_guard lk(core_.conns_mu);
        core_.conns.erase(this);
    }

    void Start() {
        ErrorCode ec;
        auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
            ip_ = addr.to_string();
            port_ = ep.port();
        }
        {
            std::lock_guard lk(core_.conns_mu);
            core_.conns.emplace(this, weak_from_this());
        }
        beast::get_lowest_layer(stream_).expires_after(core_.opt.handshake_timeout);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](ErrorCode ec) { self->OnHandshake(ec); });
    }

    // From any thread: drops the connection now.
    void Abort() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            ErrorCode ignored;
            beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    // From a worker: sends bytes and waits for the result.
    Err WriteAndWait(std::string bytes) {
        auto data = std::make_shared<std::string>(std::move(bytes));
        auto done = std::make_shared<std::promise<ErrorCode>>();
        auto result = done->get_future();
        net::post(stream_.get_executor(), [self = shared_from_this(), data, done] {
            beast::get_lowest_layer(self->stream_).expires_after(self->core_.opt.write_timeout);
            net::async_write(self->stream_, net::buffer(*data),
                             [data, done](ErrorCode ec, size_t) { done->set_value(ec); });
        });
        while (result.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout)
            if (core_.loop_stopped) return Err("server stopped");
        ErrorCode ec = result.get();
        if (ec) return Err(ec.message());
        return {};
    }

    // Sends the end of the reply, then reads the next request or closes. From the connection's
    // loop it starts at once; from a worker it goes through the loop.
    void FinishAsync(std::shared_ptr<Outgoing> out, bool close) {
        net::dispatch(stream_.get_executor(), [self = shared_from_this(), out = std::move(out), close] {
            if (out->Empty()) {
                close ? self->Close() : self->ReadRequest();
                return;
            }
            beast::get_lowest_layer(self->stream_).expires_after(self->core_.opt.write_timeout);
            net::async_write(self->stream_, out->Buffers(), [self, out, close](ErrorCode ec, size_t) {
                if (ec) return;  // the connection is gone; dropping self closes it
                if (close || self->core_.stopping) self->Close();
                else self->ReadRequest();
            });
        });
    }

    Server::Impl& core() { return core_; }

private:
    void OnHandshake(ErrorCode ec) {
        if (ec) {
            if (ec != net::error::operation_aborted)
                ServerErrorLog("http: TLS handshake error from " + ip_ + ":" + std::to_string(port_) + ": " +
                               HandshakeErrorText(ec));
            return;
        }
        ReadRequest();
    }

    void ReadRequest() {
        if (core_.stopping) return Close();
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(core_.max_body);
        if (first_ || buf_.size() > 0) return ReadHeader();
        buf_.shrink_to_fit();  // idle connections keep no read buffer
        // Keep-alive: wait for the first bytes of the next request with the idle limit, into a
        // buffer of a request header's usual size (the allocator's quick sizes; the rest of a
        // larger request waits decrypted in the TLS layer).
        beast::get_lowest_layer(stream_).expires_after(core_.opt.idle_timeout);
        stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](ErrorCode ec, size_t n) {
            if (ec) return;
            self->buf_.commit(n);
            self->ReadHeader();
        });
    }

    void ReadHeader() {
        beast::get_lowest_layer(stream_).expires_after(core_.opt.header_timeout);
        http::async_read_header(stream_, buf_, *parser_,
                                [self = shared_from_this()](ErrorCode ec, size_t) { self->OnHeader(ec); });
    }

    // Parse and size errors get an answer; a closed or silent peer does not.
    bool AnswerReadError(ErrorCode ec) {
        if (ec == http::error::body_limit) {
            RefuseTooLarge();
            return true;
        }
        if (ec == http::error::header_limit) {
            Refuse(431, "Request Header Fields Too Large");
            return true;
        }
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
            if (ec != http::error::end_of_stream && ec != http::error::partial_message) {
                Refuse(400, "Bad Request");
                return true;
            }
        }
        return false;
    }

    void OnHeader(ErrorCode ec) {
        first_ = false;
        if (ec) {
            AnswerReadError(ec);
            return;
        }
        const auto& h = parser_->get();
        if (!parser_->is_done() && EqualFold(View(h[http::field::expect]), "100-continue")) {
            auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            beast::get_lowest_layer(stream_).expires_after(core_.opt.write_timeout);
            net::async_write(stream_, net::buffer(*cont), [self = shared_from_this(), cont](ErrorCode ec, size_t) {
                if (!ec) self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        if (parser_->is_done()) return OnRequest();
        // Each stretch of the body must arrive within the header limit; a slow but steady
        // upload goes on.
        beast::get_lowest_layer(stream_).expires_after(core_.opt.header_timeout);
        http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](ErrorCode ec, size_t) {
            if (ec) {
                self->AnswerReadError(ec);
                return;
            }
            self->ReadBody();
        });
    }

    void OnRequest() {
        beast::get_lowest_layer(stream_).expires_never();
        if (core_.stopping) return Close();
        auto& m = parser_->get();
        keep_alive_ = m.keep_alive();
        http10_ = m.version() < 11;
        auto req = std::make_shared<Request>();
        req->method = std::string(m.method_string());
        if (auto e = req->SetTarget(View(m.target()))) return Refuse(400, "Bad Request");
        for (const auto& f : m) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
        req->body = std::move(m.body());
        req->remote_ip = ip_;
        req->remote_port = port_;
        parser_.reset();
        Serve(std::move(req));
    }

    void Serve(std::shared_ptr<Request> req);
    // Answers a request the server cannot take, then reads and drops what the client still
    // sends for a moment (so that it sees the answer), then closes.
    void Refuse(int status, std::string_view text) {
        std::string body(text);
        body += '\n';
        Answer(status, "text/plain; charset=utf-8", body, kDrainBudget, std::chrono::steady_clock::duration::max());
    }

    // A body over the limit: the usual JSON reply with the limit named.
    void RefuseTooLarge() {
        const uint64_t limit = core_.max_body;
        const std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MB" : std::to_string(limit) + " B";
        auto reply = Fail(Language() == "EN" ? "Request body too large (limit " + size + ")"
                                             : "请求内容超过大小上限（" + size + "）");
        auto body = reply->Body();
        // With a declared length the rest of the body is known: the connection closes once it
        // has come (what the buffer holds already is part of it).
        uint64_t rest = kOversizeDrainBudget;
        if (parser_)
            if (auto declared = parser_->content_length(); declared && *declared >= buf_.size())
                rest = std::min<uint64_t>(*declared - buf_.size(), kOversizeDrainBudget);
        Answer(413, "application/json; charset=utf-8", body.ok() ? *body : std::string("{}\n"), rest, kOversizeDrainTime);
    }

    void Answer(int status, std::string_view type, const std::string& body, uint64_t drain_budget,
                std::chrono::steady_clock::duration drain_time) {
        auto data = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                                                  "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        beast::get_lowest_layer(stream_).expires_after(core_.opt.write_timeout);
        const auto until = drain_time == std::chrono::steady_clock::duration::max()
                               ? std::chrono::steady_clock::time_point::max()
                               : std::chrono::steady_clock::now() + drain_time;
        net::async_write(stream_, net::buffer(*data), [self = shared_from_this(), data, drain_budget, until](ErrorCode ec, size_t) {
            if (ec) return;
            self->buf_.consume(self->buf_.size());
            if (drain_budget == 0) return self->Close();
            self->Drain(drain_budget, until);
        });
    }

    void Drain(uint64_t budget, std::chrono::steady_clock::time_point until) {
        beast::get_lowest_layer(stream_).expires_after(kDrainTimeout);
        stream_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this(), budget, until](ErrorCode ec, size_t n) {
            self->buf_.consume(self->buf_.size());
            if (ec || n >= budget || std::chrono::steady_clock::now() >= until) return self->Close();
            self->Drain(budget - n, until);
        });
    }

    // Ends the TLS session and the connection.
    void Close() {
        beast::get_lowest_layer(stream_).expires_after(kCloseTimeout);
        stream_.async_shutdown([self = shared_from_this()](ErrorCode) {
            ErrorCode ignored;
            beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    Server::Impl& core_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string ip_;
    int port_ = 0;
    bool first_ = true;
    bool keep_alive_ = true;
    bool http10_ = false;
};

// ---- the reply writer of one request ----

class ConnWriter final : public internal::PlatformWriter {
public:
    ConnWriter(std::shared_ptr<Connection> c, bool head, bool keep_alive, bool http10)
        : conn_(std::move(c)), head_(head), keep_alive_(keep_alive), http10_(http10) {}

    // On the connection's loop a reply is kept whole and sent at the end; a worker may send a
    // large one piece by piece as it is written.
    void SetOnLoop(bool on_loop) { on_loop_ = on_loop; }

    Headers& Header() override { return headers_; }

    void WriteHeader(int status) override {
        if (wrote_header_) return;
        if (status >= 100 && status < 200) return;  // informational replies are not sent
        if (status < 100 || status > 999) ThrowPanic("invalid WriteHeader code " + std::to_string(status));
        status_ = status;
        wrote_header_ = true;
        sent_ = headers_;
        declared_ = -1;
        if (const std::string* cl = sent_.Find("Content-Length")) {
            try {
                size_t used = 0;
                long long n = std::stoll(*cl, &used);
                if (used == cl->size() && n >= 0) declared_ = n;
            } catch (...) {
            }
        }
        for (const auto& v : sent_.Values("Connection"))
            if (EqualFold(v, "close")) close_ = true;
    }

    Err Write(std::string_view bytes) override { return Add(bytes, false); }
    Err WriteStatic(std::string_view bytes) override { return Add(bytes, true); }

    bool ResetForError() override {
        if (committed_) {
            close_ = true;
            return false;
        }
        headers_.Clear();
        sent_.Clear();
        body_.Clear();
        pending_ = 0;
        status_ = 0;
        wrote_header_ = false;
        declared_ = -1;
        body_bytes_ = 0;
        return true;
    }

    void Finish() {
        if (!wrote_header_) WriteHeader(200);
        if (failed_) return conn_->FinishAsync(std::make_shared<Outgoing>(), true);
        auto out = std::make_shared<Outgoing>();
        if (!committed_) {
            int64_t length = declared_ >= 0 ? declared_ : body_bytes_;
            if (declared_ >= 0 && declared_ != body_bytes_ && !head_) close_ = true;  // short body
            out->Append(Head(false, length));
            if (!head_) AppendBody(*out);
            out->FillFirstRecord();
        } else if (chunked_) {
            AppendChunk(*out);
            out->Append("0\r\n\r\n");
        } else {
            AppendBody(*out);
            if (declared_ < 0 || body_bytes_ != declared_) close_ = true;
        }
        body_.Clear();
        pending_ = 0;
        conn_->FinishAsync(std::move(out), close_ || !keep_alive_);
    }

private:
    Err Add(std::string_view bytes, bool is_static) {
        if (!wrote_header_) WriteHeader(200);
        if (failed_) return fail_;
        if (bytes.empty()) return {};
        if (!BodyAllowed(status_)) return Err("http: request method or response status code does not allow body");
        if (declared_ >= 0 && body_bytes_ + static_cast<int64_t>(bytes.size()) > declared_) {
            close_ = true;
            return Err("http: wrote more than the declared Content-Length");
        }
        body_bytes_ += static_cast<int64_t>(bytes.size());
        if (head_) return {};
        if (is_static && bytes.size() >= kStaticMin) body_.AppendStatic(bytes);
        else body_.Append(bytes);
        pending_ += bytes.size();
        if (pending_ >= kStreamThreshold && !on_loop_) return Flush();
        return {};
    }

    void AppendBody(Outgoing& out) {
        for (auto [is_owned, i] : body_.order) {
            if (is_owned) out.Append(body_.owned[i]);
            else out.AppendStatic(body_.views[i]);
        }
    }

    void AppendChunk(Outgoing& out) {
        if (pending_ == 0) return;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", pending_);
        out.Append(size);
        AppendBody(out);
        out.Append("\r\n");
    }

    Err Flush() {
        Outgoing out;
        if (!committed_) {
            // HTTP/1.0 knows no chunks: such a reply ends when the connection closes.
            chunked_ = declared_ < 0 && !http10_;
            if (declared_ < 0 && !chunked_) close_ = true;
            out.Append(Head(chunked_, declared_));
            committed_ = true;
        }
        if (chunked_) AppendChunk(out);
        else AppendBody(out);
        body_.Clear();
        pending_ = 0;
        if (auto e = conn_->WriteAndWait(out.Flatten())) {
            failed_ = true;
            fail_ = e;
            close_ = true;
            return e;
        }
        return {};
    }

    std::string Head(bool chunked, int64_t length) {
        std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + ReasonPhrase(status_) + "\r\n";
        const bool body_ok = BodyAllowed(status_);
        bool has_type = false, has_date = false;
        for (const auto& [k, v] : sent_.Entries()) {
            if (!IsTokenName(k)) continue;
            if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
            if (EqualFold(k, "Content-Type")) has_type = true;
            if (EqualFold(k, "Date")) has_date = true;
            h += k;
            h += ": ";
            for (char c : v) h += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
            h += "\r\n";
        }
        if (!has_date) h += "Date: " + internal::HttpDate(std::time(nullptr)) + "\r\n";
        if (body_ok) {
            if (!has_type && (body_bytes_ > 0 || pending_ > 0))
                h += "Content-Type: " + internal::SniffContentType(body_.Head(512)) + "\r\n";
            if (chunked) h += "Transfer-Encoding: chunked\r\n";
            else if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (close_ || !keep_alive_) h += "Connection: close\r\n";
        else if (http10_) h += "Connection: keep-alive\r\n";
        h += "\r\n";
        return h;
    }

    // Static pieces smaller than this are copied: one buffer beats many small ones.
    static constexpr size_t kStaticMin = 4096;

    std::shared_ptr<Connection> conn_;
    Headers headers_, sent_;
    Outgoing body_;
    size_t pending_ = 0;  // body bytes held, not yet sent
    Err fail_;
    int64_t declared_ = -1, body_bytes_ = 0;
    int status_ = 0;
    bool head_, keep_alive_, http10_;
    bool on_loop_ = true;
    bool wrote_header_ = false, committed_ = false, chunked_ = false, failed_ = false, close_ = false;
};

// A request on its way: the loop runs its pipeline first; a worker takes over where it must.
void Connection::Serve(std::shared_ptr<Request> req) {
    auto writer = std::make_shared<ConnWriter>(shared_from_this(), req->method == "HEAD", keep_alive_, http10_);
    auto ex = std::make_shared<Server::Exchange>();
    ex->owned = std::move(req);
    ex->r = ex->owned.get();
    ex->out = writer.get();
    ex->check_path = true;
    ex->on_loop = true;
    Server::Impl& core = core_;
    ex->hop = [&core, writer](std::function<void()> fn) {
        core.pool->Submit([writer, fn = std::move(fn)] {
            writer->SetOnLoop(false);
            fn();
        });
    };
    ex->done = [writer] { writer->Finish(); };
    ex->waits_for = [&core](const std::shared_ptr<AsyncReply>& reply) { core.Waits(reply); };
    core_.owner.Continue(ex);
}

// ---- the listener ----

Err Server::Impl::Listen() {
    std::lock_guard lk(mu);
    if (listening) return {};
    opt = owner.Options;
    const long long limit = opt.max_body >= 0 ? opt.max_body : settings::MaxRequestBody();
    max_body = static_cast<uint64_t>(limit);

    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (auto e = LoadCertificate(ctx, owner.CertificatePemFile, owner.PrivateKeyPemFile)) return e;

    std::string addr = owner.Addr;
    if (addr.empty()) addr = ":" + GetServerPort();
    auto split = SplitHostPort(addr);
    if (!split || split->second.empty()) return Err("listen tcp " + addr + ": missing port in address");
    const auto& [host, port_text] = *split;
    unsigned long port_num = 0;
    try {
        size_t used = 0;
        port_num = std::stoul(port_text, &used);
        if (used != port_text.size() || port_num > 65535) throw std::out_of_range("port");
    } catch (...) {
        return Err("listen tcp " + addr + ": invalid port");
    }

    const int cores = internal::UsableCores();
    const int n = opt.io_threads > 0 ? opt.io_threads : cores;
    // One malloc arena per core instead of up to eight: with a worker pool the extra arenas
    // only keep freed connection buffers resident.
    mallopt(M_ARENA_MAX, std::max(2, cores));
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    net::io_context& first = *loops.front();

    ErrorCode ec;
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
        endpoints.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(port_num));
        endpoints.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(port_num));
    } else {
        auto a = net::ip::make_address(host, ec);
        if (!ec) {
            endpoints.emplace_back(a, static_cast<unsigned short>(port_num));
        } else {
            tcp::resolver resolver(first);
            auto results = resolver.resolve(host, port_text, ec);
            if (ec) return Err("listen tcp " + addr + ": " + ec.message());
            for (const auto& r : results) endpoints.push_back(r.endpoint());
        }
    }
    Err last;
    for (const auto& ep : endpoints) {
        acceptor.emplace(first);
        acceptor->open(ep.protocol(), ec);
        if (ec) {
            last = Err("listen tcp " + addr + ": " + ec.message());
            acceptor.reset();
            continue;
        }
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (ep.address().is_v6() && host.empty()) acceptor->set_option(net::ip::v6_only(false), ec);
        acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            last = Err("listen tcp " + addr + ": " + ec.message());
            acceptor.reset();
            continue;
        }
        break;
    }
    if (!acceptor) return last ? last : Err("listen tcp " + addr + ": no address");
    port = acceptor->local_endpoint().port();
    owner.Addr = addr;
    accept_timer.emplace(acceptor->get_executor());
    // Enough workers to keep the cores busy while some wait on a database; more only while
    // they are blocked (see WorkerPool).
    const int workers = opt.max_workers > 0 ? opt.max_workers : std::clamp(4 * cores, 8, 64);
    const size_t extra = opt.max_extra_workers < 0 ? internal::WorkerPool::kExtraByCores
                                                   : static_cast<size_t>(opt.max_extra_workers);
    pool = std::make_unique<internal::WorkerPool>(static_cast<size_t>(workers), std::chrono::seconds(60), extra);
    listening = true;
    return {};
}

void Server::Impl::DoAccept() {
    net::io_context& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(loop,
                           [this](ErrorCode ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(ErrorCode ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
        if (ec == net::error::operation_aborted) return;
        const int v = ec.value();
        const bool temporary = ec.category() == net::error::get_system_category() &&
                               (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                                v == EINTR || v == EPROTO || v == EPERM || v == ETIMEDOUT || v == ENETDOWN ||
                                v == EHOSTUNREACH || v == ENETUNREACH);
        if (!temporary) return Finish(Err("accept: " + ec.message()));
        // Out of descriptors or similar: wait a little and try again.
        accept_backoff = accept_backoff.count() == 0 ? std::chrono::milliseconds(5)
                                                     : std::min(accept_backoff * 2, std::chrono::milliseconds(1000));
        ServerErrorLog("http: Accept error: " + ec.message() + "; retrying in " +
                       std::to_string(accept_backoff.count()) + "ms");
        accept_timer->expires_after(accept_backoff);
        accept_timer->async_wait([this](ErrorCode tec) {
            if (!tec && !stopping) DoAccept();
        });
        return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    DoAccept();
}

void Server::Impl::RunLoop(net::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            // A failure inside the loop: log it and serve on.
            logging::Error(CurrentPanicTrace());
            logging::StdLog(kRestartText);
        }
    }
}

void Server::Impl::Finish(Err err) {
    std::lock_guard lk(mu);
    if (err && !fatal) fatal = std::move(err);
    done = true;
    cv.notify_all();
}

Err Server::Impl::Serve() {
    {
        std::lock_guard lk(mu);
        if (serving || done) return Err("server already ran");
        serving = true;
    }
    // However Serve ends, the loop is torn down and Shutdown may return.
    struct Finally {
        Impl& s;
        ~Finally() {
            s.Teardown();
            std::lock_guard lk(s.mu);
            s.finished = true;
            s.cv.notify_all();
        }
    } finally{*this};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
    net::post(acceptor->get_executor(), [this] { DoAccept(); });
    for (auto& loop : loops) threads.push_back(StartThread([this, l = loop.get()] { RunLoop(*l); }));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return fatal;
}

void Server::Impl::Teardown() {
    stopping = true;
    net::post(acceptor->get_executor(), [this] {
        ErrorCode ignored;
        acceptor->close(ignored);
        accept_timer->cancel();
    });
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lk(conns_mu);
        for (auto& [p, w] : conns)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->Abort();
    live.clear();
    std::vector<std::weak_ptr<AsyncReply>> unanswered;
    {
        std::lock_guard lk(waiting_mu);
        unanswered.swap(waiting);
    }
    for (auto& w : unanswered)
        if (auto r = w.lock()) r->Resolve(Fail("server stopped"));
    pool->WaitIdle();
    loop_stopped = true;
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    pool->Stop();
}

void Server::Impl::Shutdown() {
    std::unique_lock lk(mu);
    if (!serving) {
        done = true;
        return;
    }
    done = true;
    cv.notify_all();
    cv.wait(lk, [&] { return finished; });
}

// ---- Server ----

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}

Server::~Server() {
    if (impl_) impl_->Shutdown();
}

Err Server::Listen() { return impl_->Listen(); }

Err Server::Run() {
    try {
        if (auto e = impl_->Listen()) return e;
        return impl_->Serve();
    } catch (...) {
        logging::Error(CurrentPanicTrace());
        logging::StdLog(kRestartText);
        try {
            impl_->Shutdown();
        } catch (...) {
        }
        impl_ = std::make_unique<Impl>(*this);
        if (auto e = Run()) logging::StdLog("Web服务启动失败：" + e.Error());
        return {};
    }
}

void Server::Shutdown() { impl_->Shutdown(); }

int Server::Port() const { return impl_->port; }

}  // namespace pl::core
