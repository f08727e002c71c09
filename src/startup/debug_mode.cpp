/*
 * Runs the debug mode: RunDebugMode sets up an inotify watcher, hands it to a background task
 * running RunDebugLoop, and then serves the diagnostics page on its own thread until the listener
 * fails. The loop pulls events from DirWatcher::Next, picks out writes to .lua and .so files and
 * restarts nginx for them. The two halves share only the watcher, whose Close ends the loop once
 * the listener is gone. The page is built anew for each request from /proc, the log level and the
 * scheduler's job list.
 */
#include "startup/debug_mode.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "public/scheduler.h"
#include "public/shell.h"
#include "startup/service.h"

namespace pl::startup {
namespace {

// ---- the diagnostics page ----

std::string HtmlEscape(std::string_view s) {
    // One pass over the input, so the ampersand of an entity written here is not escaped a second
    // time.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// "Name:\tvalue" lines of /proc/self/status that the page shows.
std::string StatusLine(const std::string& status, std::string_view key) {
    for (std::string_view rest = status; !rest.empty();) {
        // Capped at the remaining size, so a last line without a newline is still looked at and
        // the loop then ends.
        const size_t nl = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(std::min(nl + 1, rest.size()));
        // The colon must follow the key directly, so a key that merely begins a longer name does
        // not match. For key "Threads" the line "Threads:\t12" gives "12".
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
            return common::TrimSpace(line.substr(key.size() + 1));
    }
    return {};
}

// Gives 0 for a folder that cannot be opened, just as for an empty one. For /proc/self/fd the
// count takes in the descriptor opendir holds while listing.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::string ThreadNames() {
    std::string out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread can end between the listing and this read; its id then stays in the list
            // with "?" as its name.
            auto comm = common::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            out += "<li>" + std::string(e->d_name) + " " +
                   HtmlEscape(comm.ok() ? common::TrimSpace(comm.value()) : std::string("?")) + "</li>";
        }
        closedir(d);
    }
    return out;
}

// Seconds since the process started: boot-relative start time of /proc/self/stat against
// /proc/uptime.
std::string UpTime() {
    auto stat = common::ReadFile("/proc/self/stat");
    auto uptime = common::ReadFile("/proc/uptime");
    if (!stat.ok() || !uptime.ok()) return "?";
    const std::string& s = stat.value();
    // The last ")" is the one that ends the command name, which may itself hold blanks and
    // parentheses.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return "?";
    // Fields after the command name: state is field 3, start time field 22.
    std::string_view rest = std::string_view(s).substr(close + 2);
    // Each round drops one field, so after 19 rounds the text begins at field 22.
    for (int field = 3; field < 22; ++field) {
        const size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return "?";
        rest.remove_prefix(sp + 1);
    }
    try {
        // The start time is in clock ticks: 12345 at 100 ticks a second is 123.45 s after boot.
        // With an uptime of 200.45 s the page shows "77 s".
        const double start = std::stod(std::string(rest.substr(0, rest.find(' ')))) / sysconf(_SC_CLK_TCK);
        // The file holds two numbers; stod stops at the blank after the first, the seconds since
        // boot.
        const double now = std::stod(uptime.value());
        return std::to_string(static_cast<long long>(now - start)) + " s";
    } catch (...) {
        return "?";
    }
}

std::string DiagnosticsPage() {
    auto status = common::ReadFile("/proc/self/status");
    // When the status file cannot be read, the rows taken from it stay empty and the rest of the
    // page is still built.
    const std::string st = status.ok() ? status.value() : std::string();
    std::string jobs;
    for (const auto& tag : pub::GetAllTask()) jobs += "<li>" + HtmlEscape(tag) + "</li>";
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>palisor diagnostics</title></head>"
                       "<body><h1>palisor diagnostics</h1><table>";
    // Escapes the value but not the label, so labels have to be fixed text without markup
    // characters.
    auto row = [&page](std::string_view k, const std::string& v) {
        page += "<tr><th align=\"left\">" + std::string(k) + "</th><td>" + HtmlEscape(v) + "</td></tr>";
    };
    row("pid", std::to_string(getpid()));
    row("up", UpTime());
    row("threads", StatusLine(st, "Threads"));
    row("resident memory", StatusLine(st, "VmRSS"));
    row("peak resident memory", StatusLine(st, "VmHWM"));
    row("virtual memory", StatusLine(st, "VmSize"));
    row("open files", std::to_string(CountEntries("/proc/self/fd")));
    row("log level", logging::LevelName(logging::CurrentLevel()));
    page += "</table><h2>scheduled jobs</h2><ul>" + jobs + "</ul><h2>threads</h2><ul>" + ThreadNames() +
            "</ul></body></html>\n";
    return page;
}

// send may take only part of the data, so what is left is offered again. MSG_NOSIGNAL turns a peer
// that has gone into an error return, where SIGPIPE could end the process. Any error but EINTR,
// the send timeout included, drops the rest silently.
void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads one request head, answers it and leaves closing the socket to the caller. A connection
// that ends or times out early is judged by what has arrived: with nothing received the method is
// empty and the answer is 405.
void AnswerOne(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    // The size is checked before each read, so the head can pass 16384 by up to one buffer less a
    // byte.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end == std::string::npos ? head.size() : line_end);
    const size_t sp1 = line.find(' '), sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    // For "GET /?a HTTP/1.1" the blanks are at 3 and 7, so 3 characters from index 4 give "/?a".
    // Without a second blank the count becomes huge and substr takes the rest of the line.
    const std::string target = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    int code = 200;
    std::string body, type = "text/html; charset=utf-8";
    // The method is judged before the path, so a POST to an unknown path gets 405, not 404.
    if (method != "GET" && method != "HEAD") {
        code = 405;
        body = "method not allowed\n";
        type = "text/plain; charset=utf-8";
    } else if (target != "/" && target.rfind("/?", 0) != 0) {
        code = 404;
        body = "404 page not found\n";
        type = "text/plain; charset=utf-8";
    } else {
        body = DiagnosticsPage();
    }
    const char* reason = code == 200 ? "OK" : code == 404 ? "Not Found" : "Method Not Allowed";
    // Content-Length is the size of the full body for HEAD too, although the body itself is then
    // left out.
    std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") reply += body;
    SendAll(fd, reply);
}

}  // namespace

// ---- watcher ----

Result<std::shared_ptr<DirWatcher>> DirWatcher::Create() {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return Err::FromErrno("inotify_init1");
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // The error is taken before close, which may change errno.
        Err e = Err::FromErrno("eventfd");
        close(fd);
        return e;
    }
    // The constructor is private, so make_shared could not call it. The watcher owns both
    // descriptors from here on.
    return std::shared_ptr<DirWatcher>(new DirWatcher(fd, wake));
}

DirWatcher::~DirWatcher() {
    close(fd_);
    close(wake_);
}

Err DirWatcher::Add(const std::string& dir) {
    // One watcher can hold several directories, but an Event carries only the entry name, so it
    // does not tell which directory it came from.
    if (inotify_add_watch(fd_, dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0)
        return Err::FromErrno("watch " + dir);
    return {};
}

// Nothing reads the eventfd, so it stays readable after this write; that is how one Close reaches
// every waiting poll and the later ones.
void DirWatcher::Close() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

// Hands out buffered events first and polls only when none is left. One read can bring many
// events, which stay in buf_ for the following calls.
bool DirWatcher::Next(Event& event, Err& err) {
    err = {};
    for (;;) {
        if (buf_.size() >= sizeof(inotify_event)) {
            inotify_event head;
            // Copied out because the bytes in the string need not be aligned for the struct.
            std::memcpy(&head, buf_.data(), sizeof head);
            // The kernel hands over whole events only, so the name's head.len bytes are in the
            // buffer along with the header.
            const size_t whole = sizeof head + head.len;
            const char* name = buf_.data() + sizeof head;
            event.mask = head.mask;
            // The name is padded with null bytes, so head.len can exceed its real length. It must
            // be copied before the erase below, which moves the bytes that name points at.
            event.name.assign(name, strnlen(name, head.len));
            buf_.erase(0, whole);
            // The kernel dropped events here, so changes may have gone unseen; the caller learns
            // of it through err and can keep calling.
            if (head.mask & IN_Q_OVERFLOW) {
                err = Err("queue or buffer overflow");
                return true;
            }
            if (head.mask & IN_IGNORED) continue;  // the watch went away with its directory
            return true;
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = Err::FromErrno("poll");
            return true;
        }
        // The wake descriptor is checked before inotify, so after Close no further events are read
        // from the kernel.
        if (fds[0].revents) return false;
        if (!fds[1].revents) continue;
        // Has to hold at least one event with the longest file name, or read would fail.
        alignas(inotify_event) char chunk[8192];
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            err = Err::FromErrno("read inotify");
            return true;
        }
        buf_.append(chunk, static_cast<size_t>(got));
    }
}

bool IsEngineCodeWrite(const DirWatcher::Event& event) {
    // Of the changes Add subscribes to, only IN_MODIFY counts; creating, moving, deleting or
    // changing attributes does not cause a restart.
    if (!(event.mask & IN_MODIFY) || (event.mask & IN_ISDIR)) return false;
    if (event.name.ends_with("~")) return false;  // editor backups
    return event.name.ends_with(".lua") || event.name.ends_with(".so");
}

// restart runs on the loop's own thread, so events arriving meanwhile wait in the watcher and are
// handled afterwards. A save that yields several write events can therefore cause several
// restarts.
void RunDebugLoop(DirWatcher& watcher, const std::function<Err()>& restart) {
    bool restarting = false;
    DirWatcher::Event ev;
    Err err;
    while (watcher.Next(ev, err)) {
        // Checked first because after an error ev may still hold the previous event.
        if (err) {
            logging::Error("WAF_DEBUG error:", err);
            continue;
        }
        if (!IsEngineCodeWrite(ev) || restarting) continue;
        restarting = true;
        logging::Info("检测到Lua代码或动态库发生变更，正在重启Nginx...");
        if (auto e = restart()) logging::Error("重启Nginx失败：", e);
        else logging::Info("重启Nginx成功");
        restarting = false;
    }
}

std::string WatchedEngineDir() { return common::HostPath("/www/palisor/nginx/conf.d/waf"); }

Err RestartNginx() {
    // The service script first; the container restart only when the script fails.
    auto script = pub::ExecCommandCombined("bash", {common::HostPath("/www/palisor/plw.init"), "nginx_restart"});
    if (script.ok()) return {};
    // Reached only after the script failed; if this fails too, the caller gets this error and not
    // the script's.
    auto container = pub::ExecCommandCombined(settings::DockerCommand(), {"restart", "palisor_nginx"});
    return container.ok() ? Err() : container.err();
}

std::string DiagnosticsAddr() { return settings::Get("PALISOR_DEBUG_ADDR", "127.0.0.1:65432"); }

Err ServeDiagnostics(const std::string& addr) {
    // Splits at the last colon; an empty host, as in ":8080", means loopback and not all
    // interfaces.
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Err("listen tcp " + addr + ": missing port in address");
    const std::string host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    int port = 0;
    try {
        size_t used = 0;
        port = std::stoi(port_text, &used);
        // stoi stops at the first non-digit, so the used length is compared too: "8080x" uses 4 of
        // 5 characters and is refused. The throw lands in the handler below, as do stoi's own.
        if (used != port_text.size() || port < 0 || port > 65535) throw std::out_of_range("port");
    } catch (...) {
        return Err("listen tcp " + addr + ": invalid port");
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric IPv4 only; a host name such as "localhost" is refused, not looked up.
    if (inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &sa.sin_addr) != 1)
        return Err("listen tcp " + addr + ": not an IPv4 address");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err::FromErrno("listen tcp " + addr);
    const int on = 1;
    // Lets a restarted service bind while connections of the previous listener are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        Err e = Err::FromErrno("listen tcp " + addr);
        close(fd);
        return e;
    }
    for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // Without a free descriptor the connection stays queued and accept would fail
                // again at once, so the pause keeps the loop from spinning.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            Err e = Err::FromErrno("accept");
            close(fd);
            return e;
        }
        // One page at a time is plenty for a diagnostics listener; the timeouts bound a slow peer.
        try {
            AnswerOne(c);
        } catch (...) {
            // An exception costs only this one answer; the socket is still closed below and the
            // listener goes on.
            logging::Error(CurrentPanicTrace());
        }
        close(c);
    }
}

void RunDebugMode() {
    auto watcher = DirWatcher::Create();
    if (!watcher.ok()) {
        logging::StdLog(watcher.err().Error());
        EndProcess(1);
    }
    std::shared_ptr<DirWatcher> w = watcher.value();
    // The task holds its own reference, so the watcher outlives this function until the loop has
    // ended.
    core::RecoveryGo([w] { RunDebugLoop(*w, RestartNginx); });
    if (auto e = w->Add(WatchedEngineDir())) {
        logging::StdLog(e.Error());
        EndProcess(1);
    }
    const std::string addr = DiagnosticsAddr();
    if (auto e = ServeDiagnostics(addr)) logging::Error("调试诊断服务结束：", e);
    w->Close();
}

}  // namespace pl::startup
