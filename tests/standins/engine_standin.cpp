/*
 * Answers HTTP requests through a stub server and commands on an optional unix socket, and keeps a
 * record of both for tests to inspect. An HTTP request is recorded first, then offered to
 * DropListReply, and ReplyFor supplies the answer when that declines. The socket side runs on one
 * thread that handles one connection at a time until the destructor writes to the stop pipe. Both
 * sides meet in Record, and mu_ guards the two things they share with the test's thread: the
 * recorded actions and the replies a test has set.
 */
#include "standins/engine_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/http_types.h"
#include "public/engine_control.h"
#include "support/stub_http_server.h"
#include "tools/statseed/drop_list.h"

namespace pl::standins {
namespace {

const std::map<std::string, std::string>& BuiltInReplies() {
    static const std::map<std::string, std::string> m = {
        {"/get_global_status",
         R"({"status":true,"msg":{"qps":3,"proxy_time":12.5,"recv_bytes":2048,"send_bytes":4096,"today":{"req":120}}})"},
        {"/get_site_status", R"({"status":true,"msg":{"today":{"req":40},"send_bytes":1024,"recv_bytes":512}})"},
        {"/get_plwaf_drop_ip", "{}"},
        {"/remove_plwaf_drop_ip", "{}"},
        {"/clean_plwaf_drop_ip", R"({"status":true,"msg":"ok"})"},
    };
    return m;
}

// Returns the first token field of a form body: "a=1&token=x%2Fy" gives "x/y". A value that cannot
// be decoded is returned as sent, and a body without the field gives an empty string.
std::string FormToken(const std::string& body) {
    size_t start = 0;
    // After the last pair start becomes size + 1, which ends the loop; an empty body takes one
    // harmless pass.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        if (pair.rfind("token=", 0) == 0) {
            auto v = core::QueryUnescape(pair.substr(6));
            return v.ok() ? *v : pair.substr(6);
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

EngineStandin::EngineStandin() : EngineStandin(Options{}) {}

EngineStandin::EngineStandin(Options options) : opt_(std::move(options)) {
    http_ = std::make_unique<testing::StubHttpServer>([this](const testing::StubRequest& req) {
        const std::string path = req.target.substr(0, req.target.find('?'));
        // Recorded before the reply is built, so a client that has its answer can already find its
        // action in Actions().
        Record({"http", path, req.target, FormToken(req.body), req.body});
        EngineReply r = DropListReply(path, req.target).value_or(ReplyFor(path));
        return testing::StubReply(r.status, r.body, "Content-Type: application/json\r\n");
    });
    if (opt_.socket_path.empty()) return;
    (void)common::MkdirAll(common::DirName(opt_.socket_path), 0755);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(opt_.socket_path.c_str());
    sockaddr_un addr{};
    int dir_fd = -1;
    if (pub::UnixSocketAddress(opt_.socket_path, addr, dir_fd)) {
        sock_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(sock_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock_fd_, 16) != 0) {
            close(sock_fd_);
            sock_fd_ = -1;
        }
    }
    if (dir_fd >= 0) close(dir_fd);
    // Without a listening socket or a stop pipe no thread starts; HTTP is served all the same.
    if (sock_fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    sock_thread_ = std::thread([this] { ServeSocket(); });
}

EngineStandin::~EngineStandin() {
    // The byte is never read from the pipe, so it ends whichever poll the thread is in and the
    // ones after it.
    if (sock_thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        sock_thread_.join();
    }
    // Closed only after the join, because the thread polls these descriptors.
    for (int fd : {stop_[0], stop_[1], sock_fd_})
        if (fd >= 0) close(fd);
    if (sock_fd_ >= 0) unlink(opt_.socket_path.c_str());
    http_.reset();
}

std::string EngineStandin::Url() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

std::vector<EngineAction> EngineStandin::Actions() const {
    std::lock_guard g(mu_);
    return actions_;
}

std::vector<EngineAction> EngineStandin::Actions(const std::string& channel, const std::string& action) const {
    std::vector<EngineAction> out;
    // Filters a copy, so the lock is not held during the comparison.
    for (auto& a : Actions())
        if (a.channel == channel && a.action == action) out.push_back(a);
    return out;
}

void EngineStandin::SetReply(const std::string& path, EngineReply reply) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(reply);
}

// No value means "not handled here" and sends the caller on to ReplyFor. That covers an unset drop
// list, a path with a reply set by a test, and any path but the three below.
std::optional<EngineReply> EngineStandin::DropListReply(const std::string& path, const std::string& target) const {
    if (opt_.drop_list.empty()) return std::nullopt;
    {
        std::lock_guard g(mu_);
        if (replies_.count(path)) return std::nullopt;  // a test's own reply comes first
    }
    static const std::string kOk = R"({"status":true,"msg":"ok"})";
    if (path == "/get_plwaf_drop_ip") {
        const auto ips = statseed::DroppedAt(opt_.drop_list, clock::Unix());
        // The engine answers "{}" when it holds nobody.
        return EngineReply{200, ips.empty() ? "{}" : JsonDump(Json(ips), false)};
    }
    if (path == "/remove_plwaf_drop_ip") {
        const size_t q = target.find("ip=");
        auto ip = core::QueryUnescape(q == std::string::npos ? "" : target.substr(q + 3));
        // An empty address must stop here: ReleaseDropped takes it as "release everyone", which is
        // how the clean action below calls it.
        if (!ip.ok() || ip->empty()) return EngineReply{200, R"({"status":false,"msg":"no ip"})"};
        if (auto e = statseed::ReleaseDropped(opt_.drop_list, *ip)) return EngineReply{200, R"({"status":false,"msg":"drop list"})"};
        return EngineReply{200, kOk};
    }
    if (path == "/clean_plwaf_drop_ip") {
        if (auto e = statseed::ReleaseDropped(opt_.drop_list, "")) return EngineReply{200, R"({"status":false,"msg":"drop list"})"};
        return EngineReply{200, kOk};
    }
    return std::nullopt;
}

// The first match wins: a reply set by SetReply, a fixture file, the built-in reply, then a plain
// ok.
EngineReply EngineStandin::ReplyFor(const std::string& path) const {
    {
        std::lock_guard g(mu_);
        if (auto it = replies_.find(path); it != replies_.end()) return it->second;
    }
    // Only a single-segment path is looked up: "/get_site_status" reads
    // "<dir>/get_site_status.json", while "/a/b" skips the fixtures. The file is read on each
    // request, so an edit shows at once.
    if (!opt_.fixtures_dir.empty() && path.size() > 1 && path.find('/', 1) == std::string::npos) {
        auto f = common::ReadFile(opt_.fixtures_dir + path + ".json");
        if (f.ok()) return {200, *f};
    }
    const auto& m = BuiltInReplies();
    if (auto it = m.find(path); it != m.end()) return {200, it->second};
    return {200, R"({"status":true,"msg":"ok"})"};
}

// Runs on the HTTP side and on the socket thread. The file is written before the list, and a file
// that cannot be opened costs only its line.
void EngineStandin::Record(EngineAction a) {
    if (!opt_.record_file.empty()) {
        Json line = JsonRecord();
        line["channel"] = a.channel;
        line["action"] = a.action;
        line["target"] = a.target;
        line["token"] = a.token;
        line["body"] = a.body;
        // JSON escapes line breaks inside a body, so one action stays one line, as
        // ReadEngineRecord expects.
        const std::string text = JsonDump(line, false) + "\n";
        int fd = open(opt_.record_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    std::lock_guard g(mu_);
    actions_.push_back(std::move(a));
}

void EngineStandin::ServeSocket() {
    for (;;) {
        pollfd p[2] = {{sock_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        // Checked before accept, so a pending client does not delay the stop.
        if (p[1].revents & POLLIN) return;
        int c = accept4(sock_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[1024];
        pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ssize_t n = 0;
        // A client that sends nothing is dropped unrecorded after five seconds, or sooner on a
        // stop; otherwise it would block the clients behind it. One read counts as one command, up
        // to 1024 bytes.
        if (poll(q, 2, 5000) > 0 && (q[0].revents & POLLIN)) n = read(c, buf, sizeof buf);
        if (n > 0) {
            Record({"socket", std::string(buf, static_cast<size_t>(n)), "", "", ""});
            if (opt_.socket_silent) {
                // Hold the line until the client gives up or the stand-in stops.
                pollfd h[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                // Further input is discarded; a read of 0 means the client has closed.
                while (poll(h, 2, -1) > 0 && !(h[1].revents & POLLIN) && read(c, buf, sizeof buf) > 0) {
                }
            } else {
                (void)!send(c, "ok", 2, MSG_NOSIGNAL);
            }
        }
        close(c);
    }
}

// Reads back what Record wrote, in file order. A file that cannot be read gives an empty list.
std::vector<EngineAction> ReadEngineRecord(const std::string& record_file) {
    std::vector<EngineAction> out;
    auto text = common::ReadFile(record_file);
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        auto j = JsonDecode(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        // Skips a line that is not a JSON object, such as one only partly written.
        if (!j.ok() || !j->is_object()) continue;
        auto s = [&](const char* k) { return j->value(k, std::string()); };
        out.push_back({s("channel"), s("action"), s("target"), s("token"), s("body")});
    }
    return out;
}

}  // namespace pl::standins
